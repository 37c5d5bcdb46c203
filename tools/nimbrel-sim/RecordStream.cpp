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
        // Twice the record: a rendering of it is kept beside it.
        const size_t bytes = 2 * shared->bytes;
        mBacklog.push_back(shared);
        mBacklogBytes += bytes;
        // The newest entry stays even when it alone is over the byte limit. A record of 200 KiB
        // counts as 400 KiB against 256 KiB: all older ones go and it remains.
        while (mBacklog.size() > kBacklog || (mBacklogBytes > kBacklogBytes && mBacklog.size() > 1)) {
            mBacklogBytes -= 2 * mBacklog.front()->bytes;
            mBacklog.pop_front();
        }
        for (const auto& s : mSubscribers) {
            s->mQueue.push_back(shared);
            s->mQueueBytes += bytes;
            while (s->mQueue.size() > mQueueLimit ||
                   (s->mQueueBytes > kQueueBytes && s->mQueue.size() > 1)) {
                s->mQueueBytes -= 2 * s->mQueue.front()->bytes;
                s->mQueue.pop_front();
                ++s->mLost;
            }
            // Cleared here, not only by the sleeper, so that a second publish before the sleeper
            // runs finds it false and does not notify again.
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

std::shared_ptr<RecordStream::Subscriber> RecordStream::subscribe(bool tokenShown) {
    auto subscriber = std::make_shared<Subscriber>();
    subscriber->mTokenShown = tokenShown;
    std::lock_guard<std::mutex> lock(mMutex);
    size_t skip = mBacklog.size() > mQueueLimit ? mBacklog.size() - mQueueLimit : 0;
    subscriber->mQueue.assign(mBacklog.begin() + static_cast<std::ptrdiff_t>(skip), mBacklog.end());
    for (const auto& entry : subscriber->mQueue) subscriber->mQueueBytes += 2 * entry->bytes;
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
        if (s.mQueue.empty() && !mClosed && !s.mEnded) {
            s.mSleeping = true;
            s.mWake.wait_for(lock, timeout, [&] { return !s.mQueue.empty() || mClosed || s.mEnded; });
            s.mSleeping = false;
        }
        if (s.mQueue.empty() || mClosed || s.mEnded) {
            batch.closed = mClosed || s.mEnded;
            return batch;
        }
    }
    if (mGather.count() > 0) std::this_thread::sleep_for(mGather);
    std::lock_guard<std::mutex> lock(mMutex);
    batch.records.swap(s.mQueue);
    s.mQueueBytes = 0;
    batch.lost = s.mLost;
    s.mLost = 0;
    batch.closed = mClosed || s.mEnded;
    return batch;
}

bool RecordStream::endOldest(const std::function<bool(const Subscriber&)>& mayEnd) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = std::find_if(mSubscribers.begin(), mSubscribers.end(),
                           [&](const std::shared_ptr<Subscriber>& s) { return mayEnd(*s); });
    if (it == mSubscribers.end()) return false;
    (*it)->mEnded = true;
    (*it)->mWake.notify_one();
    mSubscribers.erase(it);
    return true;
}

void RecordStream::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    mClosed = true;
    for (const auto& s : mSubscribers) s->mWake.notify_one();
}

}  // namespace nimbrel_sim
