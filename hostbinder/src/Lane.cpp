#include "Lane.h"

#include <cstring>

#include "Frames.h"
#include "Greeting.h"
#include "GrantTable.h"
#include "Os.h"

namespace android {

using namespace hostbinder;

Lane::~Lane() {
    // A serving end is given back by its thread, through end().
    if (!mServing) os::closeFd(mFd);
}

void Lane::end() {
    if (dead()) return;
    if (mServing) {
        mServingIn->servingEnded(&mFd);
    } else {
        os::closeFd(mFd);
        mFd = -1;
    }
}

bool Lane::announceViaHub() {
    if (inTurn(Turn::ServingViaHub)) return true;
    if (!mTurns.empty()) mTurns.back() = Turn::ServingViaHub;
    return write(LaneViaHubFrame::encode(LaneViaHub{}));
}

void Lane::repliedViaHub() {
    if (inTurn(Turn::ServingViaHub)) mTurns.pop_back();
}

void Lane::hubReplied() {
    if (inTurn(Turn::CallingViaHub)) mTurns.pop_back();
}

}  // namespace android
