// XML pull reader: tokenizing throughput from a file and peak memory on a generated
// FloXML-like document, against the floor of reading the same file; once keeping every event's
// content, once discarding it (as the FloXML reader does for what it does not record).
//
// usage: bench_xml [MB] [block]   (default 300 MB; block is the read size, default the reader's)
// The document is written to a temporary file in $TMPDIR (or /tmp) and removed afterwards.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/support/files.hpp"
#include "core/support/xml_pull.hpp"

using namespace korvane;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes through a small buffer so that generating the document costs no memory of note.
struct Writer {
    int fd;
    std::string buf;
    void put(const std::string& s) {
        buf += s;
        if (buf.size() >= (1u << 18)) flush();
    }
    void flush() {
        std::size_t off = 0;
        while (off < buf.size()) {
            ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
            if (n <= 0) {
                std::perror("write");
                std::exit(1);
            }
            off += std::size_t(n);
        }
        buf.clear();
    }
};

std::string ind(int level) { return std::string(std::size_t(level) * 4, ' '); }

std::string leaf(int level, const char* tag, const std::string& text) {
    return ind(level) + "<" + tag + ">" + text + "</" + tag + ">\n";
}

// A FloXML-shaped document: settings, a block of attributes with sources, then geometry with
// nested assemblies of cuboids until the size is reached; element names, short texts, deep
// indentation, a few attributes and references, as such files have.
void generate(int fd, std::uint64_t target) {
    Writer w{fd, {}};
    std::uint64_t written = 0;
    auto put = [&](const std::string& s) {
        written += s.size();
        w.put(s);
    };
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated benchmark model -->\n<xml_case>\n");
    put(leaf(1, "name", "Benchmark Board"));
    put(ind(1) + "<model>\n" + ind(2) + "<modeling>\n" + leaf(3, "solution", "flow_heat") +
        leaf(3, "radiation", "off") + leaf(3, "dimensionality", "3d") + leaf(3, "transient", "false") +
        ind(2) + "</modeling>\n" + ind(2) + "<global>\n" + leaf(3, "ambient_temperature", "300") +
        leaf(3, "datum_pressure", "101325") + ind(2) + "</global>\n" + ind(1) + "</model>\n");
    put(ind(1) + "<attributes>\n" + ind(2) + "<sources>\n");
    for (int i = 0; i < 2000; ++i) {
        std::string n = std::to_string(i);
        put(ind(3) + "<source_att>\n" + leaf(4, "name", "Source " + n) + ind(4) + "<source_options>\n" +
            ind(5) + "<option>\n" + leaf(6, "applies_to", "temperature") + leaf(6, "type", "total") +
            leaf(6, "power", std::to_string(i % 17) + ".25") + ind(5) + "</option>\n" + ind(4) +
            "</source_options>\n" + ind(3) + "</source_att>\n");
    }
    put(ind(2) + "</sources>\n" + ind(1) + "</attributes>\n" + ind(1) + "<geometry>\n");
    for (std::uint64_t a = 0; written < target; ++a) {
        std::string an = std::to_string(a);
        put(ind(2) + "<assembly>\n" + leaf(3, "name", "Assembly " + an) + leaf(3, "active", "true") +
            ind(3) + "<geometry>\n");
        for (int c = 0; c < 50; ++c) {
            std::string n = an + "." + std::to_string(c);
            put(ind(4) + "<cuboid id=\"" + n + "\" kind='part'>\n" + leaf(5, "name", "Chip " + n + " &amp; lid") +
                leaf(5, "active", "true") + ind(5) + "<position>\n" + leaf(6, "x", "0.00" + std::to_string(c)) +
                leaf(6, "y", "0.0125") + leaf(6, "z", "0") + ind(5) + "</position>\n" + ind(5) + "<size>\n" +
                leaf(6, "x", "0.002") + leaf(6, "y", "0.002") + leaf(6, "z", "0.0005") + ind(5) + "</size>\n" +
                leaf(5, "material", "Silicon") + ind(5) + "<localized_grid/>\n" + ind(4) + "</cuboid>\n");
        }
        put(ind(3) + "</geometry>\n" + ind(2) + "</assembly>\n");
    }
    put(ind(1) + "</geometry>\n" + ind(1) + "<solution_domain>\n" + leaf(2, "fluid", "Air") +
        leaf(2, "x_low_ambient", "Ambient") + ind(1) + "</solution_domain>\n</xml_case>\n");
    w.flush();
}

double read_floor(const std::string& path, std::uint64_t& bytes) {
    auto fd = open_read(path);
    if (!fd) std::exit(1);
    static char buf[1 << 20];
    double t = now();
    bytes = 0;
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n <= 0) break;
        bytes += std::uint64_t(n);
    }
    return now() - t;
}

double tokenize(const std::string& path, std::size_t block, xml::Content content, std::uint64_t& events) {
    auto fd = open_read(path);
    if (!fd) std::exit(1);
    double t = now();
    auto reader = xml::PullReader::over_file(std::move(*fd), block);
    events = 0;
    for (;;) {
        auto ev = reader.next(content);
        if (!ev) {
            std::fprintf(stderr, "xml error: %s\n", ev.error().c_str());
            std::exit(1);
        }
        if (ev->kind == xml::EventKind::Eof) break;
        ++events;
    }
    return now() - t;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
    std::size_t block = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : xml::PullReader::kFileBuffer;
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/bench_xml_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    generate(fd, mb * 1000000);
    ::close(fd);

    std::uint64_t bytes = 0, events = 0;
    read_floor(path, bytes);  // warms the page cache
    double floor = 1e9, keep = 1e9, discard = 1e9;
    for (int i = 0; i < 3; ++i) {
        floor = std::min(floor, read_floor(path, bytes));
        keep = std::min(keep, tokenize(path, block, xml::Content::Keep, events));
        discard = std::min(discard, tokenize(path, block, xml::Content::Discard, events));
    }
    ::unlink(path.c_str());

    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double size = double(bytes) / 1e6;
    for (auto [mode, best] : {std::pair{"keep", keep}, std::pair{"discard", discard}})
        std::printf("xml-pull (%s): %.0f MB, %llu events in %.3f s = %.0f MB/s (read floor %.0f MB/s, %.0f%% of it); "
                    "peak memory %.1f MiB\n",
                    mode, size, static_cast<unsigned long long>(events), best, size / best, size / floor,
                    floor / best * 100, double(ru.ru_maxrss) / 1024.0);
    return 0;
}
