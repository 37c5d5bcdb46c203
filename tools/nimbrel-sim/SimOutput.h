// The simulator's log: one line per call received and per event sent, as
// words ("call LoadPage client=1 uri="..." index=1") or as JSON Lines.
#ifndef NIMBREL_SIM_OUTPUT_H
#define NIMBREL_SIM_OUTPUT_H

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel_sim {

// One line: a kind ("call", "event", "message", "info", "error"), a name
// (the operation or event), then named fields in the order they were added.
// The time it was made is kept for the log's line (see logLine).
class Record {
public:
    Record(std::string kind, std::string name);

    Record& add(const std::string& key, int64_t value);
    Record& add(const std::string& key, const std::string& value);
    // A null text from a peer is shown as null, not as an empty text.
    Record& addText(const std::string& key, const char* value);

    const std::string& kind() const { return mKind; }
    const std::string& name() const { return mName; }
    // About what it takes to keep: its names and texts.
    size_t bytes() const;

    // The record alone, without its time.
    std::string text() const;
    std::string json() const;
    nlohmann::ordered_json toJson() const;
    // The log's line: the record with a field "time" after its name, in
    // words or as JSON.
    std::string logLine(bool json) const;

private:
    using Value = std::variant<int64_t, std::string, std::monostate>;
    std::string mKind;
    std::string mName;
    std::string mTime;
    std::vector<std::pair<std::string, Value>> mFields;
};

// JSON string literal of `text`, with every control byte escaped; bytes
// that are not UTF-8 become U+FFFD, so every line is valid JSON.
std::string jsonQuote(const std::string& text);

// Sees every record written after its line (the view's live stream).
class RecordTap {
public:
    virtual ~RecordTap() = default;
    virtual void publish(const Record& record) = 0;
};

// Writes whole lines, so lines of binder threads never mix, from a thread
// of its own: a reader that does not keep up (a pipe nobody reads) must not
// stall the calls that log. Lines wait in a bounded queue; those that find
// it full are dropped, and a line "info log-dropped lines=N" takes their
// place once there is room again.
class Output {
public:
    // What may wait for the reader; a line beyond it is dropped.
    static constexpr size_t kMaxPendingBytes = size_t{256} * 1024;

    Output(FILE* stream, bool json);
    // Never waits for the stream.
    void write(const Record& record);
    // Waits up to `timeoutMs` for the queued lines to be written: before the
    // process ends.
    void flush(int timeoutMs);
    void setTap(RecordTap* tap) { mTap.store(tap, std::memory_order_release); }

private:
    std::string render(const Record& record) const;
    void writeLoop();

    std::mutex mMutex;
    std::condition_variable mQueued;
    std::condition_variable mWritten;
    std::string mPending;      // whole lines not yet written
    uint64_t mDropped = 0;     // lines dropped since the last notice
    bool mWriting = false;     // the writer holds lines taken from mPending
    int mFd;
    bool mJson;
    std::atomic<RecordTap*> mTap{nullptr};
};

}  // namespace nimbrel_sim

#endif
