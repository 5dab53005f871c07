// The strict record reader: a record type describes its fields once (JSON key, member, required or
// defaulted) and is read from a JSON value and written back by that description.
//
// Reading rules, the same for page arguments and for parsed AI answers:
// - An object's keys are matched exactly; keys the record does not list are ignored whatever their
//   values (so an unknown, deeply nested value is never visited). Keys are visited in ascending byte
//   order, and the first value of the wrong kind stops the reading with "invalid type: {found},
//   expected {wanted}". Missing required keys are looked for afterwards, in declaration order:
//   "missing field `{key}`". A missing defaulted key keeps the member's initial value.
// - An array is read by position (element i fills field i). A shorter array leaves the later fields
//   at their defaults, or is refused with "invalid length {n}, expected struct {Name} with {N}
//   elements" when one of them is required; a longer one with "invalid length {n}, expected fewer
//   elements in array".
// - Anything else is refused as "invalid type: {found}, expected struct {Name}".
// - Member kinds by C++ type: std::string (a JSON string; null refused), std::optional<std::string>
//   (a string, or null/missing for absent), double (any JSON number), bool, std::vector<X> (an array
//   whose elements are read as X), and any described record type.
//
// Writing: every field under its key, an absent optional as null; `to_json` gives the sorted object
// the core prints for services, `to_ordered_json` keeps declaration order for the page.
//
// Describing a record:
//   template <> struct record::Describe<Segment> {
//     static constexpr std::string_view name = "TranscriptSegment";
//     static constexpr auto fields() {
//       return std::tuple{record::required("id", &Segment::id), record::defaulted("speaker", &Segment::speaker)};
//     }
//   };
#pragma once
#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::record {

template <class T>
struct Describe;

template <class T>
concept Described = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields();
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool required;
};

// A field whose key must be present.
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true};
}
// A field whose missing key leaves the member's initial value.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, false};
}

// The reader's texts.
std::string found_kind(const json& value);  // "null", "boolean", "integer", "string", "map", …
std::string invalid_type(const json& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t length, std::string_view expected);

// Reads one record; the error is the reader's text.
template <Described T>
Result<T> read(const json& value);
// Reads a list of records (a JSON array, all or nothing).
template <Described T>
Result<std::vector<T>> read_list(const json& value);
// Checks without keeping: the error text, or nothing when the value reads as a T.
template <Described T>
std::optional<std::string> check(const json& value);

template <Described T>
json to_json(const T& record);
template <Described T>
ordered_json to_ordered_json(const T& record);

// ---- implementation ------------------------------------------------------------------------------

namespace detail {

template <class M>
struct Kind;  // how a member of type M is read and written

template <>
struct Kind<std::string> {
  static bool read(std::string& into, const json& v, std::string& error) {
    if (!v.is_string()) return error = invalid_type(v, "a string"), false;
    into = v.get_ref<const std::string&>();
    return true;
  }
  template <class J>
  static J write(const std::string& v) { return J(v); }
};

template <>
struct Kind<std::optional<std::string>> {
  static bool read(std::optional<std::string>& into, const json& v, std::string& error) {
    if (v.is_null()) return into.reset(), true;
    if (!v.is_string()) return error = invalid_type(v, "a string"), false;
    into = v.get_ref<const std::string&>();
    return true;
  }
  template <class J>
  static J write(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
};

template <>
struct Kind<double> {
  static bool read(double& into, const json& v, std::string& error) {
    if (!v.is_number()) return error = invalid_type(v, "f64"), false;
    into = v.get<double>();
    return true;
  }
  template <class J>
  static J write(double v) { return J(v); }
};

template <>
struct Kind<bool> {
  static bool read(bool& into, const json& v, std::string& error) {
    if (!v.is_boolean()) return error = invalid_type(v, "a boolean"), false;
    into = v.get<bool>();
    return true;
  }
  template <class J>
  static J write(bool v) { return J(v); }
};

template <class E>
struct Kind<std::vector<E>> {
  static bool read(std::vector<E>& into, const json& v, std::string& error) {
    if (!v.is_array()) return error = invalid_type(v, "a sequence"), false;
    into.clear();
    into.reserve(v.size());
    for (const json& element : v) {
      E item{};
      if (!Kind<E>::read(item, element, error)) return false;
      into.push_back(std::move(item));
    }
    return true;
  }
  template <class J>
  static J write(const std::vector<E>& v) {
    J out = J::array();
    for (const E& e : v) out.push_back(Kind<E>::template write<J>(e));
    return out;
  }
};

template <Described T>
bool read_record(T& into, const json& v, std::string& error);
template <class J, Described T>
J write_record(const T& record);

template <Described T>
struct Kind<T> {
  static bool read(T& into, const json& v, std::string& error) { return read_record(into, v, error); }
  template <class J>
  static J write(const T& v) { return write_record<J>(v); }
};

template <Described T>
bool read_record(T& into, const json& v, std::string& error) {
  constexpr auto fields = Describe<T>::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  const std::string_view name = Describe<T>::name;
  std::bitset<count> seen;
  bool ok = true;
  if (v.is_object()) {
    // The object keeps its keys in ascending byte order, the order the rules visit them in.
    for (auto it = v.begin(); ok && it != v.end(); ++it) {
      const std::string& key = it.key();
      bool matched = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((!matched && std::get<I>(fields).key == key
              ? (void)(matched = true, seen.set(I),
                       ok = Kind<std::remove_cvref_t<decltype(into.*(std::get<I>(fields).member))>>::read(
                           into.*(std::get<I>(fields).member), it.value(), error))
              : (void)0),
         ...);
      }(std::make_index_sequence<count>{});
    }
    if (!ok) return false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok && std::get<I>(fields).required && !seen.test(I)
            ? (void)(ok = false, error = missing_field(std::get<I>(fields).key))
            : (void)0),
       ...);
    }(std::make_index_sequence<count>{});
    return ok;
  }
  if (v.is_array()) {
    const std::size_t given = v.size();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((ok && I < given
            ? (void)(ok = Kind<std::remove_cvref_t<decltype(into.*(std::get<I>(fields).member))>>::read(
                         into.*(std::get<I>(fields).member), v[I], error))
            : (void)0),
       ...);
      ((ok && I >= given && std::get<I>(fields).required
            ? (void)(ok = false, error = invalid_length(given, "struct " + std::string(name) + " with " +
                                                                   std::to_string(count) + " elements"))
            : (void)0),
       ...);
    }(std::make_index_sequence<count>{});
    if (ok && given > count) ok = false, error = invalid_length(given, "fewer elements in array");
    return ok;
  }
  error = invalid_type(v, "struct " + std::string(name));
  return false;
}

template <class J, Described T>
J write_record(const T& record) {
  constexpr auto fields = Describe<T>::fields();
  J out = J::object();
  std::apply(
      [&](const auto&... field) {
        ((out[std::string(field.key)] =
              Kind<std::remove_cvref_t<decltype(record.*(field.member))>>::template write<J>(record.*(field.member))),
         ...);
      },
      fields);
  return out;
}

}  // namespace detail

template <Described T>
Result<T> read(const json& value) {
  T out{};
  std::string error;
  if (!detail::read_record(out, value, error)) return fail(std::move(error));
  return out;
}

template <Described T>
Result<std::vector<T>> read_list(const json& value) {
  std::vector<T> out;
  std::string error;
  if (!detail::Kind<std::vector<T>>::read(out, value, error)) return fail(std::move(error));
  return out;
}

template <Described T>
std::optional<std::string> check(const json& value) {
  auto r = read<T>(value);
  if (!r) return r.error();
  return std::nullopt;
}

template <Described T>
json to_json(const T& record) {
  return detail::write_record<json>(record);
}

template <Described T>
ordered_json to_ordered_json(const T& record) {
  return detail::write_record<ordered_json>(record);
}

}  // namespace quorvane::record
