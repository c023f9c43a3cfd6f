#pragma once
// Lenient readers of fields in DNS provider answers: a missing or oddly typed field reads as
// empty, so a changed answer shape fails later with a clear message instead of an exception.
#include <nlohmann/json.hpp>
#include <string>

namespace certnook::dns {

// A string field, or an integer one as decimal text; "" otherwise.
std::string text_field(const nlohmann::json& obj, const char* key);

// A numeric field the service may send as a number or as a string; 0 otherwise.
long long number_field(const nlohmann::json& obj, const char* key);

// obj[outer][inner] as an array (services' list wrapping), or an empty array.
const nlohmann::json& list_at(const nlohmann::json& obj, const char* outer, const char* inner);

// obj[key] as an array, or an empty array.
const nlohmann::json& array_field(const nlohmann::json& obj, const char* key);

// obj[key] as an object, or an empty object.
const nlohmann::json& object_field(const nlohmann::json& obj, const char* key);

}  // namespace certnook::dns
