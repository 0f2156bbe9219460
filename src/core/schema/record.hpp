#pragma once
// Records are plain structs that list their fields once, key and member together:
//
//     struct NamedCount {
//         std::string name;
//         std::uint64_t count = 0;
//         KORVANE_FIELDS(NamedCount, name, count)
//     };
//
// The JSON key of a field is its member name. write_json() derives every record's encoding
// from that list: texts as strings, unsigned numbers as integers, flags, optionals as null,
// vectors as arrays, nested records as objects. An `Omissible<T>` field is left out entirely
// when absent instead of being written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/support/json_writer.hpp"

namespace korvane {

template <class T, class M>
struct FieldDesc {
    const char* key;
    M T::*member;
};

template <class T, class M>
constexpr FieldDesc<T, M> make_field(const char* key, M T::*member) {
    return {key, member};
}

// An optional value whose key is left out of the JSON when absent.
template <class T>
struct Omissible : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
};

template <class T>
concept Described = requires { T::fields(); };

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_omissible : std::false_type {};
template <class T> struct is_omissible<Omissible<T>> : std::true_type {};

template <class T>
void write_json(JsonWriter& w, const T& v);

template <Described T>
void write_record(JsonWriter& w, const T& rec) {
    w.begin_object();
    std::apply(
        [&]([[maybe_unused]] const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& fd) {
                const auto& value = rec.*(fd.member);
                using V = std::remove_cvref_t<decltype(value)>;
                if constexpr (is_omissible<V>::value) {
                    if (!value) return;
                    w.key(fd.key);
                    write_json(w, *value);
                } else {
                    w.key(fd.key);
                    write_json(w, value);
                }
            };
            (one(f), ...);
        },
        T::fields());
    w.end_object();
}

template <class T>
void write_json(JsonWriter& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.uint(v);
    } else if constexpr (std::is_integral_v<T>) {
        w.sint(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.string(v);
    } else if constexpr (is_optional<T>::value || is_omissible<T>::value) {
        if (v) write_json(w, *v);
        else w.null();
    } else if constexpr (is_vector<T>::value) {
        w.begin_array();
        for (const auto& item : v) write_json(w, item);
        w.end_array();
    } else if constexpr (Described<T>) {
        write_record(w, v);
    } else {
        write_json_custom(w, v);  // found by argument-dependent lookup
    }
}

template <class T>
std::string to_json(const T& v) {
    JsonWriter w;
    write_json(w, v);
    return std::move(w).take();
}

}  // namespace korvane

// KORVANE_FIELDS(Type, a, b, ...) declares Type::fields() listing the members in JSON order.
#define KORVANE_FIELD_(T, m) ::korvane::make_field(#m, &T::m)
#define KORVANE_FE_1(T, a) KORVANE_FIELD_(T, a)
#define KORVANE_FE_2(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_1(T, __VA_ARGS__)
#define KORVANE_FE_3(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_2(T, __VA_ARGS__)
#define KORVANE_FE_4(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_3(T, __VA_ARGS__)
#define KORVANE_FE_5(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_4(T, __VA_ARGS__)
#define KORVANE_FE_6(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_5(T, __VA_ARGS__)
#define KORVANE_FE_7(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_6(T, __VA_ARGS__)
#define KORVANE_FE_8(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_7(T, __VA_ARGS__)
#define KORVANE_FE_9(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_8(T, __VA_ARGS__)
#define KORVANE_FE_10(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_9(T, __VA_ARGS__)
#define KORVANE_FE_11(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_10(T, __VA_ARGS__)
#define KORVANE_FE_12(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_11(T, __VA_ARGS__)
#define KORVANE_FE_13(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_12(T, __VA_ARGS__)
#define KORVANE_FE_14(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_13(T, __VA_ARGS__)
#define KORVANE_FE_15(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_14(T, __VA_ARGS__)
#define KORVANE_FE_16(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_15(T, __VA_ARGS__)
#define KORVANE_FE_17(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_16(T, __VA_ARGS__)
#define KORVANE_FE_18(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_17(T, __VA_ARGS__)
#define KORVANE_FE_19(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_18(T, __VA_ARGS__)
#define KORVANE_FE_20(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_19(T, __VA_ARGS__)
#define KORVANE_FE_21(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_20(T, __VA_ARGS__)
#define KORVANE_FE_22(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_21(T, __VA_ARGS__)
#define KORVANE_FE_23(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_22(T, __VA_ARGS__)
#define KORVANE_FE_24(T, a, ...) KORVANE_FIELD_(T, a), KORVANE_FE_23(T, __VA_ARGS__)
#define KORVANE_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, \
                       _19, _20, _21, _22, _23, _24, N, ...) N
#define KORVANE_NARGS(...) \
    KORVANE_NARGS_(__VA_ARGS__, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define KORVANE_CAT_(a, b) a##b
#define KORVANE_CAT(a, b) KORVANE_CAT_(a, b)
#define KORVANE_FIELDS(T, ...) \
    static constexpr auto fields() { return std::tuple{KORVANE_CAT(KORVANE_FE_, KORVANE_NARGS(__VA_ARGS__))(T, __VA_ARGS__)}; }
// A record with no fields of its own (encoded as {}).
#define KORVANE_NO_FIELDS \
    static constexpr auto fields() { return std::tuple{}; }
