// The view's live feed: every record, to any number of subscribers (the
// browsers' event streams), each with a bounded queue of its own.
//
// Publishing runs on the service's call path, so it only appends under one
// short lock and wakes a subscriber only when it sleeps with nothing to do.
// A subscriber that falls behind loses its oldest records and is told how
// many; it never holds up a call.
#ifndef NIMBREL_SIM_RECORDSTREAM_H
#define NIMBREL_SIM_RECORDSTREAM_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SimOutput.h"

namespace nimbrel_sim {

class RecordStream : public RecordTap {
public:
    static constexpr size_t kDefaultQueueLimit = 1024;
    // What a subscriber's queue holds at most in bytes, whatever its count.
    static constexpr size_t kQueueBytes = size_t{1} << 20;
    // A new subscriber starts with up to this many of the latest records,
    // so a page opened late still shows what led to the screen it draws;
    // at most this many bytes of them, since every page load carries them.
    static constexpr size_t kBacklog = 200;
    static constexpr size_t kBacklogBytes = size_t{256} * 1024;
    static constexpr std::chrono::milliseconds kDefaultGather{25};

    class Subscriber;

    // A record with its place in the stream: 1, 2, ... with no gaps.
    struct Entry {
        Entry(uint64_t s, Record r) : seq(s), record(std::move(r)), bytes(record.bytes()) {}
        uint64_t seq;
        Record record;
        size_t bytes;  // kept, the rendering included once it is made
        // Rendered once, by the first stream that sends it, off the call path.
        const std::string& json() const {
            std::lock_guard<std::mutex> lock(mRender);
            if (!mRendered) {
                mJson = record.json();
                mRendered = true;
            }
            return mJson;
        }

    private:
        mutable std::mutex mRender;
        mutable bool mRendered = false;
        mutable std::string mJson;
    };
    using EntryPtr = std::shared_ptr<const Entry>;

    struct Batch {
        std::deque<EntryPtr> records;  // oldest first
        uint64_t lost = 0;    // dropped before these, since the last batch
        bool closed = false;  // the stream was closed: no more will come
    };

    // `gather`: how long a woken subscriber waits for more records before it
    // takes its batch, so a burst of calls costs it one write, not many.
    explicit RecordStream(size_t queueLimit = kDefaultQueueLimit,
                          std::chrono::milliseconds gather = kDefaultGather);

    void publish(const Record& record) override;

    // `tokenShown`: its browser showed the view's token, so endOldest()
    // can keep it over one that did not.
    std::shared_ptr<Subscriber> subscribe(bool tokenShown = false);
    // The latest records, as a new subscriber starts with them.
    std::vector<EntryPtr> backlog();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    size_t subscriberCount();

    // The records queued for `subscriber`, waiting up to `timeout` for one;
    // an empty batch on timeout.
    Batch next(Subscriber& subscriber, std::chrono::milliseconds timeout);

    // Wakes every subscriber with a closed batch, now and from then on.
    void close();
    // Ends the oldest subscriber that `mayEnd` accepts (it is told by a
    // closed batch and no longer counted); false when none is.
    bool endOldest(const std::function<bool(const Subscriber&)>& mayEnd);

private:
    const size_t mQueueLimit;
    const std::chrono::milliseconds mGather;
    std::mutex mMutex;
    std::vector<std::shared_ptr<Subscriber>> mSubscribers;
    std::deque<EntryPtr> mBacklog;
    size_t mBacklogBytes = 0;
    uint64_t mSeq = 0;
    bool mClosed = false;
};

class RecordStream::Subscriber {
private:
    friend class RecordStream;
    // All guarded by the stream's mutex.
    std::deque<EntryPtr> mQueue;
    size_t mQueueBytes = 0;
    uint64_t mLost = 0;
    bool mSleeping = false;
    bool mEnded = false;
    bool mTokenShown = false;  // set before it is shared
    std::condition_variable mWake;

public:
    bool tokenShown() const { return mTokenShown; }
};

}  // namespace nimbrel_sim

#endif
