// A small stand-in for libFuzzer's driver, for compilers without -fsanitize=fuzzer: runs the
// target once on each file given, then (with -runs=N) on N random mutations of those files.
// A run that takes longer than -timeout seconds (default 10) is a hang. The input of a run
// that crashes, hangs or draws a sanitizer report is written to <artifact_prefix>crash-<run>
// (libFuzzer's naming), so that it can be replayed by giving it as the only FILE. A dictionary
// in libFuzzer's format (one "token" a line, with \xNN, \\ and \" escapes) gives the mutations
// words of the format to insert, which random bytes seldom spell.
//
//   fuzz_abaqus [-runs=N] [-seed=S] [-timeout=SECONDS] [-artifact_prefix=DIR/] [-dict=FILE] [FILE...]

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The run in progress, for the handlers below; its artifact name is made before the run.
const std::vector<std::uint8_t>* current = nullptr;
std::string artifact;

void save_current() {
    if (!current) return;
    const std::vector<std::uint8_t>* input = current;
    current = nullptr;  // once: a sanitizer's report and the abort after it both come here
    int fd = ::open(artifact.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < input->size()) {
        ssize_t n = ::write(fd, input->data() + done, input->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char note[] = "korvane fuzz: input written to ";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, artifact.data(), artifact.size());
    (void)!::write(2, "\n", 1);
}

void on_alarm(int) {
    static const char note[] = "korvane fuzz: timeout: the run did not finish in time\n";
    (void)!::write(2, note, sizeof note - 1);
    save_current();
    ::_exit(70);
}

void on_abort(int) {
    save_current();
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

using Token = std::vector<std::uint8_t>;

// The tokens of a dictionary file: the quoted text of each line that has one.
std::vector<Token> read_dictionary(const char* path) {
    std::vector<Token> tokens;
    std::ifstream f(path);
    std::string line;
    auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
    while (std::getline(f, line)) {
        std::size_t open = line.find('"'), close = line.rfind('"');
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Token t;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                if (line[i + 1] == 'x' && i + 3 < close) {
                    t.push_back(static_cast<std::uint8_t>(hex(line[i + 2]) * 16 + hex(line[i + 3])));
                    i += 3;
                } else {
                    t.push_back(static_cast<std::uint8_t>(line[++i]));
                }
            } else {
                t.push_back(static_cast<std::uint8_t>(line[i]));
            }
        }
        if (!t.empty()) tokens.push_back(std::move(t));
    }
    return tokens;
}

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, std::mt19937_64& rng, const std::vector<Token>& dict) {
    auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % (dict.empty() ? 6 : 8)) {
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
            case 5:  // overwrite 4 bytes with a large little-endian number (sizes, offsets)
                if (in.size() >= 4) {
                    std::uint32_t v = (rng() % 2) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
                    std::memcpy(&in[pick(in.size() - 3)], &v, 4);
                }
                break;
            case 6: {  // insert a dictionary token
                const Token& t = dict[rng() % dict.size()];
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), t.begin(), t.end());
                break;
            }
            default: {  // overwrite with a dictionary token
                const Token& t = dict[rng() % dict.size()];
                if (in.size() >= t.size()) std::copy(t.begin(), t.end(), in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() - t.size() + 1)));
            }
        }
    }
    return in;
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 0;
    unsigned timeout = 10;
    std::uint64_t seed = 1;
    std::string prefix;
    std::vector<Token> dict;
    std::vector<std::vector<std::uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-runs=", 6) == 0) { runs = std::atol(argv[i] + 6); continue; }
        if (std::strncmp(argv[i], "-seed=", 6) == 0) { seed = std::strtoull(argv[i] + 6, nullptr, 10); continue; }
        if (std::strncmp(argv[i], "-timeout=", 9) == 0) { timeout = static_cast<unsigned>(std::atol(argv[i] + 9)); continue; }
        if (std::strncmp(argv[i], "-artifact_prefix=", 17) == 0) { prefix = argv[i] + 17; continue; }
        if (std::strncmp(argv[i], "-dict=", 6) == 0) {
            dict = read_dictionary(argv[i] + 6);
            if (dict.empty()) {
                std::fprintf(stderr, "no tokens in %s\n", argv[i] + 6);
                return 2;
            }
            continue;
        }
        std::ifstream f(argv[i], std::ios::binary);
        if (!f) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 2;
        }
        corpus.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) corpus.emplace_back();
    __sanitizer_set_death_callback(save_current);
    ::signal(SIGALRM, on_alarm);
    ::signal(SIGABRT, on_abort);
    auto run = [&](const std::vector<std::uint8_t>& input, long index) {
        artifact = prefix + "crash-" + std::to_string(seed) + "-" + std::to_string(index);
        current = &input;
        ::alarm(timeout);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ::alarm(0);
        current = nullptr;
    };
    for (std::size_t i = 0; i < corpus.size(); ++i) run(corpus[i], -1 - static_cast<long>(i));
    std::mt19937_64 rng(seed);
    // Without coverage feedback, stacking edits now and then reaches inputs further from the seeds.
    std::vector<std::uint8_t> last;
    for (long r = 0; r < runs; ++r) {
        bool stack = !last.empty() && rng() % 4 == 0;
        last = mutate(stack ? std::move(last) : corpus[rng() % corpus.size()], rng, dict);
        run(last, r);
    }
    std::printf("%ld mutated runs over %zu inputs\n", runs, corpus.size());
    return 0;
}
