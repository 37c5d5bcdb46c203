#include "RecordStream.h"

#include <algorithm>
#include <thread>

namespace nimbrel_sim {

RecordStream::RecordStream(size_t queueLimit, std::chrono::milliseconds gather)
    : mQueueLimit(std::max<size_t>(queueLimit, 1)), mGather(gather) {}

void RecordStream::publish(const Record& record) {
    EntryPtr shared;
    std::vector<std::shared_ptr<Subscriber>> toWake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        shared = std::make_shared<const Entry>(++mSeq, record);
        if (mBacklog.size() == kBacklog) mBacklog.pop_front();
        mBacklog.push_back(shared);
        for (const auto& s : mSubscribers) {
            if (s->mQueue.size() == mQueueLimit) {
                s->mQueue.pop_front();
                ++s->mLost;
            }
            s->mQueue.push_back(shared);
            if (s->mSleeping) {
                s->mSleeping = false;
                toWake.push_back(s);
            }
        }
    }
    // Only sleepers are woken, once each, and after the lock is released, so
    // a burst of calls pays for no more than one wake-up per subscriber.
    for (const auto& s : toWake) s->mWake.notify_one();
}

std::shared_ptr<RecordStream::Subscriber> RecordStream::subscribe() {
    auto subscriber = std::make_shared<Subscriber>();
    std::lock_guard<std::mutex> lock(mMutex);
    size_t skip = mBacklog.size() > mQueueLimit ? mBacklog.size() - mQueueLimit : 0;
    subscriber->mQueue.assign(mBacklog.begin() + static_cast<std::ptrdiff_t>(skip), mBacklog.end());
    mSubscribers.push_back(subscriber);
    return subscriber;
}

void RecordStream::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSubscribers.erase(std::remove(mSubscribers.begin(), mSubscribers.end(), subscriber),
                       mSubscribers.end());
}

std::vector<RecordStream::EntryPtr> RecordStream::backlog() {
    std::lock_guard<std::mutex> lock(mMutex);
    return {mBacklog.begin(), mBacklog.end()};
}

size_t RecordStream::subscriberCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSubscribers.size();
}

RecordStream::Batch RecordStream::next(Subscriber& s, std::chrono::milliseconds timeout) {
    Batch batch;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        if (s.mQueue.empty() && !mClosed) {
            s.mSleeping = true;
            s.mWake.wait_for(lock, timeout, [&] { return !s.mQueue.empty() || mClosed; });
            s.mSleeping = false;
            if (s.mQueue.empty() || mClosed) {
                batch.closed = mClosed;
                return batch;
            }
        }
    }
    if (mGather.count() > 0) std::this_thread::sleep_for(mGather);
    std::lock_guard<std::mutex> lock(mMutex);
    batch.records.swap(s.mQueue);
    batch.lost = s.mLost;
    s.mLost = 0;
    batch.closed = mClosed;
    return batch;
}

void RecordStream::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    for (const auto& s : mSubscribers) s->mWake.notify_one();
}

}  // namespace nimbrel_sim
