// Replays a seed corpus through a fuzz target, then a bounded number of
// deterministic mutations of it: the short fuzz run of the default build,
// where libFuzzer (clang only) is not at hand.
//   driver CORPUS_DIR [ITERATIONS] [SEED]
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver. The name and signature are libFuzzer's, so
// the same target builds with either.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> loadCorpus(const std::string& dir) {
    std::vector<std::vector<uint8_t>> corpus;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return corpus;
    std::vector<std::string> names;
    // A listing that stops on an error is no corpus: a 32-bit build without
    // 64-bit file offsets gets EOVERFLOW here on a large file system.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be zero before each call.
        errno = 0;
    }
    // Saved at once, because closedir may change errno.
    const int listError = errno;
    ::closedir(d);
    if (listError != 0) {
        std::fprintf(stderr, "cannot list %s: %s\n", dir.c_str(), std::strerror(listError));
        return {};
    }
    // Directory order varies between file systems. Sorting gives each seed a fixed index, which
    // the random picks need to be repeatable.
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::ifstream in(dir + "/" + n, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

// Makes one to four edits in place. The corpus must not be empty, since its size is a divisor;
// main checks that. An empty input passes through the edits that need bytes unchanged, but an
// insertion or a splice can still make it grow.
void mutate(std::vector<uint8_t>& v, std::mt19937_64& rng, const std::vector<std::vector<uint8_t>>& corpus) {
    static const uint32_t kInteresting[] = {0, 1, 3, 4, 16, 0x7f, 0xff, 0x7fffffff, 0x80000000,
                                            0xffffffff, 0x100000, 0x6c636f6c, 0x646e6168};
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 6) {
            case 0:
                if (!v.empty()) v[rng() % v.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!v.empty()) v[rng() % v.size()] = static_cast<uint8_t>(rng());
                break;
            case 2:
                if (v.size() >= 4) {
                    uint32_t val = kInteresting[rng() % (sizeof kInteresting / sizeof kInteresting[0])];
                    // Rounds down to a multiple of 4 while keeping all four bytes inside: with 10
                    // bytes the pick is 0 to 6, so the value lands at 0 or 4.
                    size_t at = (rng() % (v.size() - 3)) & ~size_t{3};
                    std::memcpy(v.data() + at, &val, sizeof val);
                }
                break;
            case 3:
                if (!v.empty()) v.erase(v.begin() + static_cast<long>(rng() % v.size()));
                break;
            case 4:
                // Inserts before an existing byte, so only an empty input gets its new byte at the
                // end.
                v.insert(v.begin() + static_cast<long>(v.empty() ? 0 : rng() % v.size()),
                         static_cast<uint8_t>(rng()));
                break;
            case 5: {
                const auto& other = corpus[rng() % corpus.size()];
                if (!other.empty()) {
                    size_t from = rng() % other.size();
                    // The length stays within what follows `from`: with 10 bytes and from 7, it is
                    // 1 to 3.
                    size_t len = 1 + rng() % (other.size() - from);
                    v.insert(v.end(), other.begin() + static_cast<long>(from),
                             other.begin() + static_cast<long>(from + len));
                }
                break;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [ITERATIONS] [SEED]\n", argv[0]);
        return 2;
    }
    auto corpus = loadCorpus(argv[1]);
    if (corpus.empty()) {
        std::fprintf(stderr, "%s: no seeds in %s\n", argv[0], argv[1]);
        return 1;
    }
    long iterations = argc > 2 ? std::atol(argv[2]) : 10000;
    // Base 0 lets the seed be given in decimal or 0x form. Without one the generator starts from a
    // fixed value, so the same corpus and count replay the same inputs.
    std::mt19937_64 rng(argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 0x5eed);
    for (auto& seed : corpus) LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (long i = 0; i < iterations; ++i) {
        // A copy, so edits never build up in the corpus and each input is at most four edits from
        // a seed.
        std::vector<uint8_t> input = corpus[rng() % corpus.size()];
        mutate(input, rng, corpus);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    // Reached only if no input ended the process, since the target's return value is not looked
    // at.
    std::printf("%zu seeds and %ld mutations ran clean\n", corpus.size(), iterations);
    return 0;
}
