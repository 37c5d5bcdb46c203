// Writes the seed corpora of the library's fuzz targets: the requests that
// the library's own proxies send, captured on a local binder.
//   fuzz_library_seeds CORPUS_DIR   (writes manager/, service/, client/, split/)
#include <binder/Binder.h>
#include <binder/Parcel.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "INimbrel.h"
#include "INimbrelClient.h"
#include "INimbrelService.h"

using android::Parcel;
using android::sp;

namespace {

std::string sDir;

// The result of mkdir is ignored, so a directory left by an earlier save is fine. It makes one
// level only, so CORPUS_DIR itself must exist. Saving a name twice keeps the later bytes.
void save(const std::string& corpus, const std::string& name, const std::vector<uint8_t>& bytes) {
    ::mkdir((sDir + "/" + corpus).c_str(), 0755);
    std::ofstream out(sDir + "/" + corpus + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> withHead(uint8_t head, uint8_t second, const uint8_t* rest, size_t size) {
    std::vector<uint8_t> bytes(2 + size);
    bytes[0] = head;
    bytes[1] = second;
    // An empty rest may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size > 0) std::memcpy(bytes.data() + 2, rest, size);
    return bytes;
}

std::vector<uint8_t> stubInput(uint8_t head, uint8_t second, const Parcel& data) {
    return withHead(head, second, data.data(), data.dataSize());
}

// Captures every request and answers like a service that has no opinion.
class Recorder : public android::BBinder {
public:
    android::status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                 uint32_t) override {
        // Copies the bytes, because the parcel belongs to the caller and may be gone once the call
        // returns. The full code is stored beside them, since the head byte holds just its low
        // eight bits.
        mRequests.push_back({code, stubInput(static_cast<uint8_t>(code), 0, data)});
        // Gives a proxy that reads an integer result a zero to find.
        if (reply != nullptr) reply->writeInt32(0);
        return android::NO_ERROR;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> mRequests;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    sDir = argv[1];

    // The recorder stands in for the remote end in this same process, so each request is stored
    // before the proxy call returns.
    sp<Recorder> manager = new Recorder();
    {
        sp<BpNimbrel> proxy = new BpNimbrel(manager);
        char answer[32] = "seed";
        proxy->disconnect();
        proxy->SendKeyCode(1, 13, 0, 2);
        proxy->SendMouseCode(1, 1, 100, 200, 0, 0, 2);
        proxy->LoadPage("http://example.com/page", 3);
        proxy->UnloadPage(3);
        proxy->SetPageVisible(1, 3);
        proxy->SetBrowserEnabled(1, "http://example.com/");
        proxy->SetBrowserUrl("http://example.com/u");
        proxy->SendCommand(15, "0^0^1920^1080^http://a^1");
        proxy->SendQuery(1, sizeof answer, answer);
        proxy->AddEvRx();
        proxy->RemoveEvRx();
    }
    // Indexed by transaction code, with an empty entry for 0. The 13 entries must stay in step
    // with the codes; a code of 13 or more is saved under its number instead.
    const char* names[] = {"", "disconnect", "key", "mouse", "load_page", "unload_page",
                           "visible", "browser_enabled", "browser_url", "command", "query",
                           "add_evrx", "remove_evrx"};
    for (auto& [code, bytes] : manager->mRequests) {
        save("manager", code < 13 ? names[code] : std::to_string(code), bytes);
    }

    {
        Parcel connect;
        connect.writeInterfaceToken(INimbrelService::descriptor);
        // Flag 1 makes requestOf() append a live binder when the seed is run; the file itself
        // holds just the token.
        save("service", "connect", stubInput(1, 1, connect));
        save("service", "connect_without_binder", stubInput(1, 0, connect));
        Parcel wrongToken;
        wrongToken.writeInterfaceToken(INimbrel::descriptor);
        save("service", "wrong_token", stubInput(1, 1, wrongToken));
    }

    sp<Recorder> callback = new Recorder();
    {
        sp<BpNimbrelClient> proxy = new BpNimbrelClient(callback);
        proxy->onReceiveEvent(0, 5);
        proxy->onReceiveMessage(2, "10^20^640^360");
        proxy->onReceiveMessage(8, "cmd^from^page");
    }
    int n = 0;
    for (auto& [code, bytes] : callback->mRequests) {
        // The recorder put the code first and a zero flag second, but the client target wants
        // mode, then code. Both bytes are overwritten in place and the parcel behind them stays as
        // captured.
        bytes[0] = 0;  // mode 0: a request for the stub, its code next
        bytes[1] = static_cast<uint8_t>(code);
        // Numbered rather than named by code, so two requests with the same code do not overwrite
        // each other.
        save("client", "request" + std::to_string(++n), bytes);
    }
    auto text = [](uint8_t mode, uint8_t evt, const std::string& rest) {
        return withHead(mode, evt, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    };
    save("client", "notify", text(0, 1, ""));
    save("client", "pip_message", text(1, 2, "10^20^640^360"));
    // The empty piece after the last delimiter is dropped, so this still counts as four pieces and
    // is rewritten with x 1, y 2, w 3 and h 4.
    save("client", "pip_trailing", text(1, 2, "1^2^3^4^"));
    // An empty piece in the middle does count, so this too has four.
    save("client", "pip_empty_piece", text(1, 2, "10^^640^360"));
    save("client", "page_message", text(1, 8, "hello^page"));
    // The explicit length keeps the zero bytes, where a plain literal would end after the first
    // byte. On a little-endian host the index is 7, and onEvent returns 1 ^ 7 = 6.
    save("client", "event", text(2, 1, std::string("\x07\0\0\0", 4)));

    // The second argument becomes the second byte of the file, so this one reads ^10^20^640^360
    // and the last of the group reads ,a,b,,c.
    save("split", "pip", text('^', '1', "0^20^640^360"));
    save("split", "trailing", text('^', '1', "^2^3^"));
    save("split", "doubled", text('^', 'a', "^^b"));
    save("split", "other_delim", text(',', 'a', ",b,,c"));
    return 0;
}
