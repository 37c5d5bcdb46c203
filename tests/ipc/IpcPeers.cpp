/*
 * Gives the wire tests a service process driven by text commands, the objects it publishes, and
 * helpers that build and send raw parcels. A transaction from the test reaches an object on a
 * binder thread, which sends a line about it to the test. The role's main thread meanwhile reads
 * commands from the same channel and answers them there, so both sides send under one lock.
 * Clients travel the other way: connect stores the one it is given, and later commands make the
 * main thread call it.
 */
#include "IpcPeers.h"

#include <binder/IServiceManager.h>
#include <binder/ProcessState.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include "MultiProcess.h"
#include "util_dbg.h"

using namespace android;

namespace ipc_test {

const char* const kManagerName = "ipc.manager";
const char* const kEntryName = "ipc.entry";
const char* const kRawQueryName = "ipc.rawquery";
const char* const kWireName = "ipc.wire";

void Recorder::add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mLock);
    mLines.push_back(line);
}

std::vector<std::string> Recorder::take() {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> lines;
    // Copying and emptying happen in one step under the lock, so a line added by another thread is
    // neither lost nor returned twice.
    lines.swap(mLines);
    return lines;
}

namespace {

// GCC accepts the attribute on a declaration but not on a definition, hence the separate line. It
// has the compiler check the arguments against the format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text past 1023 characters is cut, and the result still ends in a NUL.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

}  // namespace

// ---- ReportingNimbrel ----

void ReportingNimbrel::report(const std::string& line) {
    // Without a sink the line is dropped, so the object also works where no channel is set.
    if (mReport) mReport(line);
}

void ReportingNimbrel::disconnect() { report("disconnect"); }

int32_t ReportingNimbrel::SendKeyCode(uint32_t type, uint32_t keyCode, uint32_t modifiers,
                                      int32_t index) {
    report(format("SendKeyCode %u %u %u %d", type, keyCode, modifiers, index));
    return kKeyResult;
}

int32_t ReportingNimbrel::SendMouseCode(uint32_t type, uint32_t btn, uint32_t x, uint32_t y,
                                        uint32_t axisRel, uint32_t modifiers, int32_t index) {
    report(format("SendMouseCode %u %u %u %u %u %u %d", type, btn, x, y, axisRel, modifiers,
                  index));
    return kMouseResult;
}

void ReportingNimbrel::LoadPage(const char* uri, int32_t index) {
    report(format("LoadPage [%s] %d", uri, index));
}

void ReportingNimbrel::UnloadPage(int32_t index) { report(format("UnloadPage %d", index)); }

void ReportingNimbrel::SetPageVisible(int32_t enable, int32_t index) {
    report(format("SetPageVisible %d %d", enable, index));
}

void ReportingNimbrel::SetBrowserEnabled(int32_t enable, const char* uri) {
    report(format("SetBrowserEnabled %d [%s]", enable, uri));
}

void ReportingNimbrel::SetBrowserUrl(const char* uri) { report(format("SetBrowserUrl [%s]", uri)); }

void ReportingNimbrel::SendCommand(int32_t cmd, const char* args) {
    report(format("SendCommand %d [%s]", cmd, args));
}

void ReportingNimbrel::SendQuery(int32_t query, uint32_t size, char* answer) {
    // Bounded by size, since the buffer need not hold a NUL. For "seed" in 512 bytes len is 4, and
    // bytes 4 to 511 must be zero to count as zero-filled; size 0 passes with nothing read.
    size_t len = strnlen(answer, size);
    bool zeroFilled = true;
    for (size_t i = len; i < size; ++i) zeroFilled = zeroFilled && answer[i] == 0;
    report(format("SendQuery %d %u [%.*s] %s", query, size, static_cast<int>(len), answer,
                  zeroFilled ? "zero-filled" : "dirty"));

    // The main thread changes the mode and text under this lock when an "answer" command comes in.
    std::lock_guard<std::mutex> lock(mAnswerLock);
    if (mAnswerMode == "fill") {
        memset(answer, 'x', size);
    } else if (size > 0) {
        // Leaves room for the NUL: "FLINGO" fits a size of 7 exactly, and a size of 4 gets "FLI".
        // The check for size 0 matters, because size - 1 would wrap round to a huge number.
        size_t n = std::min(mAnswerText.size(), static_cast<size_t>(size) - 1);
        memcpy(answer, mAnswerText.data(), n);
        answer[n] = '\0';
    }
}

void ReportingNimbrel::AddEvRx() { report("AddEvRx"); }

void ReportingNimbrel::RemoveEvRx() { report("RemoveEvRx"); }

// ---- ReportingService ----

sp<INimbrel> ReportingService::connect(const sp<INimbrelClient>& nimbrelClient) {
    const char* kind = "null";
    if (nimbrelClient != nullptr) {
        // remoteBinder() is non-null just for a proxy, so "remote" means that the client lives in
        // another process.
        kind = nimbrelClient->asBinder()->remoteBinder() != nullptr ? "remote" : "local";
    }
    std::lock_guard<std::mutex> lock(mLock);
    if (mReport) mReport(format("connect %s", kind));
    // Stored even when the caller gets a null manager, so commands can still reach the client.
    mClient = nimbrelClient;
    return mGiveNull ? nullptr : mManager;
}

// ---- RecordingClient ----

int RecordingClient::onReceiveEvent(int32_t evtType, int32_t index) {
    mCalls.add(format("onReceiveEvent %d %d", evtType, index));
    return kEventResult;
}

int RecordingClient::onReceiveMessage(int32_t evtType, const char* msg) {
    mCalls.add(format("onReceiveMessage %d [%s]", evtType, msg));
    return kMessageResult;
}

// ---- helpers ----

std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

void buildRequest(Parcel* data, const std::string& token, const std::vector<std::string>& fields) {
    // The token must come first, because a stub checks it before it reads the fields.
    if (token != "none") data->writeInterfaceToken(String16(token.c_str()));
    for (const auto& f : fields) {
        if (f.rfind("i32:", 0) == 0) {
            // Goes through long and is then narrowed, so negative values are written in two's
            // complement. Text without digits makes stol throw.
            data->writeInt32(static_cast<int32_t>(std::stol(f.substr(4))));
        } else if (f.rfind("cstr:", 0) == 0) {
            data->writeCString(f.substr(5).c_str());
        } else if (f.rfind("str8:", 0) == 0) {
            data->writeString8(String8(f.substr(5).c_str()));
        } else if (f.rfind("raw:", 0) == 0) {
            data->write(f.data() + 4, f.size() - 4);
        } else {
            ADD_FAILURE() << "unknown field " << f;
        }
    }
}

std::string hexOf(const Parcel& parcel) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < parcel.dataSize(); ++i) {
        // High half first, so the byte 0x1f gives "1f". Reading starts at byte 0, wherever the
        // parcel's position stands.
        hex += kDigits[parcel.data()[i] >> 4];
        hex += kDigits[parcel.data()[i] & 15];
    }
    return hex;
}

RawResult rawTransact(const sp<IBinder>& target, uint32_t code, const std::string& token,
                      const std::vector<std::string>& fields) {
    Parcel data, reply;
    buildRequest(&data, token, fields);
    RawResult result;
    result.status = target->transact(code, data, &reply, 0);
    // An empty reply also reads as int 0 and as a null binder, so the size is what tells it from a
    // real 0.
    result.replySize = reply.dataSize();
    reply.setDataPosition(0);
    result.replyInt = reply.readInt32();
    // The same bytes are read a second time as a binder, so the position must go back to the
    // start.
    reply.setDataPosition(0);
    result.replyBinderNull = reply.readStrongBinder() == nullptr;
    return result;
}

status_t defaultAnswer(uint32_t code) {
    // Asks a bare BBinder instead of naming a status, so tests follow whatever the framework in
    // use answers.
    sp<BBinder> plain = new BBinder();
    Parcel data, reply;
    return plain->transact(code, data, &reply, 0);
}

// ---- the service role ----

namespace {

// The innermost lock: the service's and the manager's own locks may be held when it is taken, so
// nothing may take those while holding this one.
std::mutex sChannelLock;

void sendToTest(const std::string& line) {
    std::lock_guard<std::mutex> lock(sChannelLock);
    nimbrel_test::peerChannel().send(line);
}

// Answers the event-recipient codes with -2 and every other transaction
// with a text far longer than any query buffer.
class LongAnswer : public BBinder {
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
        if (code == 11 || code == 12) return reply->writeInt32(-2);
        reply->writeString8(String8(std::string(100, 'y').c_str()));
        return NO_ERROR;
    }
};

// Reports the bytes of every request it gets, to pin what a proxy writes.
class WireRecorder : public BBinder {
    status_t onTransact(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
        sendToTest("bytes " + std::to_string(code) + " " + hexOf(data));
        return NO_ERROR;
    }
};

// Returns the text behind the given number of single spaces, with its inner spaces kept. "answer
// text FLINGO" with 2 gives "FLINGO", and "answer text" with 2 gives "", because the second space
// is not found.
std::string restAfter(const std::string& line, size_t words) {
    size_t pos = 0;
    for (size_t i = 0; i < words && pos != std::string::npos; ++i) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    return pos == std::string::npos ? "" : line.substr(pos);
}

}  // namespace

}  // namespace ipc_test

using namespace ipc_test;

NIMBREL_PEER_ROLE(ipc_service) {
    // Starts before anything else in the role, so the "stdout" command can return whatever the
    // objects print.
    nimbrel_test::StdoutCapture capture;
    // Made before any binder thread exists, which then all share it.
    nimbrel_test::peerChannel();
    sp<ReportingNimbrel> manager = new ReportingNimbrel;
    manager->mReport = sendToTest;
    sp<ReportingService> service = new ReportingService(manager);
    service->mReport = sendToTest;
    sp<IServiceManager> sm = defaultServiceManager();
    if (sm->addService(String16(kManagerName), manager) != NO_ERROR ||
        sm->addService(String16(kEntryName), service) != NO_ERROR ||
        sm->addService(String16(kRawQueryName), new LongAnswer) != NO_ERROR ||
        sm->addService(String16(kWireName), new WireRecorder) != NO_ERROR) {
        return 1;
    }
    // The objects are registered by now; these threads serve them while the main thread blocks on
    // the channel.
    ProcessState::self()->startThreadPool();
    {
        // A binder thread may already be reporting a call, so this message needs the lock as well.
        std::lock_guard<std::mutex> lock(sChannelLock);
        nimbrel_test::ready();
    }

    for (;;) {
        // No command for a minute counts as "quit", so a role whose test has gone away does not
        // linger.
        auto line = nimbrel_test::peerChannel().recv(std::chrono::seconds(60));
        if (!line || *line == "quit") {
            // Binder threads still run: end without destroying the statics
            // they use.
            capture.stop();
            // _exit does not flush stdio buffers.
            fflush(stdout);
            _exit(0);
        }
        auto words = splitWords(*line);
        if (words.empty()) continue;
        const std::string& cmd = words[0];
        sp<INimbrelClient> client;
        {
            std::lock_guard<std::mutex> lock(service->mLock);
            // A copy of the reference keeps the client alive, and the calls below run without the
            // lock, so a connect arriving meanwhile is not blocked.
            client = service->mClient;
        }
        if (cmd == "sync") {
            sendToTest("sync");
        } else if (cmd == "stdout") {
            sendToTest("stdout " + escapeLine(capture.text()));
        } else if (cmd == "traces") {
            for (const auto& trace : takeTraces()) sendToTest("trace " + escapeLine(trace));
            sendToTest("end");
        } else if (cmd == "answer") {
            std::lock_guard<std::mutex> lock(manager->mAnswerLock);
            manager->mAnswerMode = words.size() > 1 ? words[1] : "text";
            manager->mAnswerText = restAfter(*line, 2);
            sendToTest("ok");
        } else if (cmd == "connect-null") {
            std::lock_guard<std::mutex> lock(service->mLock);
            service->mGiveNull = true;
            // Commands handled above work without a client; those below call one. Until a connect
            // has stored one, an unknown command gets this answer too.
            sendToTest("ok");
        } else if (client == nullptr) {
            sendToTest("no client");
        } else if (cmd == "event" && words.size() == 3) {
            int r = client->onReceiveEvent(std::stoi(words[1]), std::stoi(words[2]));
            sendToTest("result " + std::to_string(r));
        } else if (cmd == "message" && words.size() >= 2) {
            // The message is cut from the whole line, because the split words would lose repeated
            // spaces.
            int r = client->onReceiveMessage(std::stoi(words[1]), restAfter(*line, 2).c_str());
            sendToTest("result " + std::to_string(r));
        } else if (cmd == "message-null" && words.size() == 2) {
            int r = client->onReceiveMessage(std::stoi(words[1]), nullptr);
            sendToTest("result " + std::to_string(r));
        } else if (cmd == "raw-client" && words.size() >= 3) {
            // In "raw-client 1 none i32:5" the code is 1, the token is "none" and the fields are
            // {"i32:5"}. Fields come from split words, so they cannot hold spaces.
            std::vector<std::string> fields(words.begin() + 3, words.end());
            RawResult r = rawTransact(client->asBinder(), std::stoul(words[1]), words[2], fields);
            sendToTest("status " + std::to_string(r.status) + " size " +
                       std::to_string(r.replySize) + " int " + std::to_string(r.replyInt));
        } else {
            sendToTest("unknown command");
        }
    }
}
