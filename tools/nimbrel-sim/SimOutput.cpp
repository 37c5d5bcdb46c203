/*
 * Builds records and carries them to the log and to the tap. write() renders a line on the
 * caller's thread and appends it to mPending; the writer thread swaps that text out under the
 * mutex and writes it with the mutex released, so a slow reader blocks only the writer. mDropped
 * and mWriting live under the same mutex and let the writer report losses and flush() see when the
 * last batch is out.
 */
#include "SimOutput.h"

#include "LogTime.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace nimbrel_sim {

using nlohmann::ordered_json;

Record::Record(std::string kind, std::string name)
    : mKind(std::move(kind)), mName(std::move(name)), mTime(nimbrel_tools::logTimeNow()) {}

Record& Record::add(const std::string& key, int64_t value) {
    mFields.emplace_back(key, value);
    return *this;
}

Record& Record::add(const std::string& key, const std::string& value) {
    mFields.emplace_back(key, value);
    return *this;
}

Record& Record::addText(const std::string& key, const char* value) {
    if (value == nullptr) {
        mFields.emplace_back(key, std::monostate{});
    } else {
        mFields.emplace_back(key, std::string(value));
    }
    return *this;
}

// An estimate for the queues' byte limits: it counts text sizes, not the strings' spare capacity.
size_t Record::bytes() const {
    size_t total = sizeof *this + mKind.size() + mName.size();
    for (const auto& [key, value] : mFields) {
        total += sizeof(std::string) + sizeof(value) + key.size();
        if (auto* text = std::get_if<std::string>(&value)) total += text->size();
    }
    return total;
}

namespace {

// A peer's text may hold any bytes; they are shown, not refused.
std::string dump(const ordered_json& value) {
    // Indent -1 keeps the value on one line. The default error handler would throw on bytes that
    // are not UTF-8.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json toValue(const std::variant<int64_t, std::string, std::monostate>& value) {
    if (auto* number = std::get_if<int64_t>(&value)) return *number;
    if (auto* text = std::get_if<std::string>(&value)) return *text;
    return nullptr;
}

}  // namespace

std::string jsonQuote(const std::string& text) { return dump(ordered_json(text)); }

std::string Record::text() const {
    std::string out = mKind + " " + mName;
    for (const auto& [key, value] : mFields) out += " " + key + "=" + dump(toValue(value));
    return out;
}

ordered_json Record::toJson() const {
    ordered_json out = ordered_json::object();
    out["kind"] = mKind;
    out["name"] = mName;
    // Assigning by key means a repeated key keeps only its last value here, while the worded forms
    // show both.
    for (const auto& [key, value] : mFields) out[key] = toValue(value);
    return out;
}

std::string Record::json() const { return dump(toJson()); }

std::string Record::logLine(bool json) const {
    if (!json) {
        std::string out = mKind + " " + mName + " time=\"" + mTime + "\"";
        for (const auto& [key, value] : mFields) out += " " + key + "=" + dump(toValue(value));
        return out;
    }
    ordered_json out = ordered_json::object();
    out["kind"] = mKind;
    out["name"] = mName;
    out["time"] = mTime;
    for (const auto& [key, value] : mFields) out[key] = toValue(value);
    return dump(out);
}

// The thread starts in the body, when every member is initialised. Its loop has no end and uses
// this object, so an Output must live as long as the process.
Output::Output(FILE* stream, bool json) : mFd(fileno(stream)), mJson(json) {
    // Detached: the process ends with _exit, after flush().
    std::thread([this] { writeLoop(); }).detach();
}

std::string Output::render(const Record& record) const {
    return record.logLine(mJson) + "\n";
}

void Output::write(const Record& record) {
    std::string line = render(record);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With 262100 bytes pending of 262144, a line of 100 bytes is dropped while one of 40
        // still fits. The batch being written is not counted, since it has left mPending.
        if (mPending.size() + line.size() > kMaxPendingBytes) {
            ++mDropped;
        } else {
            if (mDropped > 0) {
                mPending += render(Record("info", "log-dropped").add("lines", static_cast<int64_t>(mDropped)));
                mDropped = 0;
            }
            mPending += line;
            mQueued.notify_one();
        }
    }
    // Outside the lock, and also for a line that was dropped: the tap sees every record, whatever
    // the log's reader does.
    if (RecordTap* tap = mTap.load(std::memory_order_acquire)) tap->publish(record);
}

void Output::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    // An empty mPending is not enough, because the writer may still hold the last batch it swapped
    // out.
    mWritten.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return mPending.empty() && !mWriting; });
}

void Output::writeLoop() {
    std::string batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mMutex);
            mWriting = false;
            // Drops are told even when no line comes after them.
            if (mDropped > 0 && mPending.empty()) {
                mPending = render(Record("info", "log-dropped").add("lines", static_cast<int64_t>(mDropped)));
                mDropped = 0;
            }
            if (mPending.empty()) mWritten.notify_all();
            mQueued.wait(lock, [this] { return !mPending.empty(); });
            batch.swap(mPending);
            mPending.clear();
            mWriting = true;
        }
        // Only this thread waits for the reader. A reader that went away
        // takes the lines with it.
        size_t done = 0;
        // A pipe may take only part of a batch, so writing resumes after the bytes already taken;
        // starting over would repeat them.
        while (done < batch.size()) {
            ssize_t n = ::write(mFd, batch.data() + done, batch.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        batch.clear();
    }
}

}  // namespace nimbrel_sim
