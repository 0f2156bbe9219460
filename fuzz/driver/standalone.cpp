// A small stand-in for libFuzzer's driver, for compilers without -fsanitize=fuzzer: runs the
// target once on each file given, then (with -runs=N) on N random mutations of those files.
//
//   fuzz_abaqus [-runs=N] [-seed=S] [FILE...]

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, std::mt19937_64& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 6) {
            case 0:  // flip a bit
                if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // set a byte to an interesting value
                if (!in.empty()) {
                    static const std::uint8_t values[] = {0, 1, 0x7F, 0x80, 0xFF, '<', '>', '&', '*', '\n', '/'};
                    in[pick(in.size())] = values[rng() % sizeof values];
                }
                break;
            case 2:  // truncate
                in.resize(pick(in.size() + 1));
                break;
            case 3:  // insert random bytes
                for (int k = 0, n = 1 + static_cast<int>(rng() % 16); k < n; ++k)
                    in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), static_cast<std::uint8_t>(rng()));
                break;
            case 4:  // duplicate a slice
                if (!in.empty()) {
                    std::size_t a = pick(in.size()), len = 1 + pick(std::min<std::size_t>(64, in.size() - a));
                    std::vector<std::uint8_t> slice(in.begin() + static_cast<std::ptrdiff_t>(a),
                                                    in.begin() + static_cast<std::ptrdiff_t>(a + len));
                    in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), slice.begin(), slice.end());
                }
                break;
            default:  // overwrite 4 bytes with a large little-endian number (sizes, offsets)
                if (in.size() >= 4) {
                    std::uint32_t v = (rng() % 2) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
                    std::memcpy(&in[pick(in.size() - 3)], &v, 4);
                }
        }
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 0;
    std::uint64_t seed = 1;
    std::vector<std::vector<std::uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) { runs = std::atol(argv[i] + 6); continue; }
        if (std::strncmp(argv[i], "-seed=", 6) == 0) { seed = std::strtoull(argv[i] + 6, nullptr, 10); continue; }
        std::ifstream f(argv[i], std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) corpus.emplace_back();
    for (const auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    std::mt19937_64 rng(seed);
    for (long r = 0; r < runs; ++r) {
        auto input = mutate(corpus[rng() % corpus.size()], rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld mutated runs over %zu inputs\n", runs, corpus.size());
    return 0;
}
