#pragma once
// The core's side of the HDF5 inspectors. The HDF5 library crashes on some damaged files, so
// it never runs in the caller's process: HDF5 files are inspected by korvane-hdf5-worker
// (src/hdf5), spawned beside the module, one process for the HDF5 files of one call, which
// reads each file in a reader forked for it. Each record comes back as JSON and is decoded
// here into the same record type. Every failure, the worker's crash included, is an `Hdf5`
// error. The worker is not trusted: what it says is bounded, and waiting on it never outlasts
// the call's interruption.

#include <simdjson.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/error.hpp"
#include "core/schema/format.hpp"
#include "core/schema/record.hpp"
#include "core/support/files.hpp"

namespace korvane::parsers {

// One worker process for the HDF5 files of one call: spawned for the first file and ended with
// its readers when this object goes, however the call ends, so that no process or descriptor
// outlives the call. The worker asks to be replaced when it cannot serve the next
// file as a fresh worker would, and is.
class Hdf5Worker {
public:
    // `interrupted` is asked while an answer is awaited; when it says so, the worker is ended
    // and the file fails with interrupted_error(). `one_file`: the call reads one file only
    // (inspect), so that the worker need not stay for another.
    explicit Hdf5Worker(InterruptCheck interrupted = nullptr, bool one_file = false)
        : interrupted_(interrupted), one_file_(one_file) {}
    ~Hdf5Worker() { stop(); }
    Hdf5Worker(const Hdf5Worker&) = delete;
    Hdf5Worker& operator=(const Hdf5Worker&) = delete;

    // The JSON text of the record of one file (FluentHdf5 or AnsysMechanical).
    Result<std::string> inspect(SimFormat format, const std::string& path, std::uint64_t max_bytes);

    // Decodes the records of the call, so that its buffers are made once.
    simdjson::dom::parser& parser() { return parser_; }

private:
    struct Reply;

    Result<void> start();
    // The one way a worker ends, idle, busy or gone: its socket is shut, which has it end and
    // reap its readers and exit, and it is reaped; it is killed only when it does not exit
    // within a short bound. Returns the wait status, or -1 when it is unknown (the caller has
    // SIGCHLD ignored).
    int stop();
    // Ends a worker whose output ended and returns the error that its ending means.
    KorvaneError ended();
    // Waits until the socket is ready for `events`; false when the call is interrupted.
    bool wait_for(short events);
    // 0, or the error of the socket; ECANCELED when the call is interrupted.
    int send_request(iovec* parts, std::size_t count);
    Reply read_reply();

    std::string path_;  // of the executable, found at the first start
    Fd channel_;
    Fd pidfd_;
    pid_t pid_ = -1;
    InterruptCheck interrupted_;
    bool one_file_;
    simdjson::dom::parser parser_;
};

namespace worker_json {

using simdjson::dom::element;

template <class T>
bool decode(element e, T& out);

template <class T, class M>
bool decode_field(simdjson::dom::object o, const FieldDesc<T, M>& fd, T& rec) {
    element v;
    if (o[fd.key].get(v)) return false;
    return decode(v, rec.*(fd.member));
}

// The inverse of write_json for the record kinds the HDF5 records use.
template <class T>
bool decode(element e, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return !e.get_bool().get(out);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t v;
        if (e.get_uint64().get(v) || v > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::string_view s;
        if (e.get_string().get(s)) return false;
        out.assign(s);
        return true;
    } else if constexpr (is_optional<T>::value) {
        if (e.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type v;
        if (!decode(e, v)) return false;
        out = std::move(v);
        return true;
    } else if constexpr (is_vector<T>::value) {
        simdjson::dom::array a;
        if (e.get_array().get(a)) return false;
        out.clear();
        out.reserve(a.size());
        for (element item : a) {
            out.emplace_back();
            if (!decode(item, out.back())) return false;
        }
        return true;
    } else {
        static_assert(Described<T>, "no decoding for this type");
        simdjson::dom::object o;
        if (e.get_object().get(o)) return false;
        return std::apply([&](const auto&... fd) { return (decode_field(o, fd, out) && ...); }, T::fields());
    }
}

}  // namespace worker_json

// Has the worker inspect one file and decodes its record.
template <Described T>
Result<T> inspect_in_worker(Hdf5Worker& worker, SimFormat format, const std::string& path, std::uint64_t max_bytes) {
    auto json = worker.inspect(format, path, max_bytes);
    if (!json) return std::unexpected(std::move(json.error()));
    simdjson::dom::element root;
    T record;
    if (worker.parser().parse(*json).get(root) || !worker_json::decode(root, record))
        return std::unexpected(KorvaneError::hdf5("hdf5 read failed: the HDF5 worker returned a malformed record"));
    return record;
}

}  // namespace korvane::parsers
