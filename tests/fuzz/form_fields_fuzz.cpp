// The field rule and value decoding.
//
// The first byte picks the field names (the login exchange's or the chat
// exchange's) and the position width; the rest is a request. Reading may
// only end in values or a Failure. Each value, and the whole input, is also
// decoded and compared with a plain reference of the decoding rule, so a
// faster decoder must give exactly the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text_forms.h"
#include "forum/form_fields.h"

namespace {

using namespace gabbleton;

constexpr std::array<std::string_view, 3> LoginNames = {"UserName", "Sex", "Age"};
constexpr std::array<std::string_view, 9> ChatNames = {
    "Forum_ID", "UserName", "LastRead", "Message", "User_ID",
    "IconURL",  "Private",  "Time",     "SexAge"};

// The decoding rule, written as plainly as it reads: "+" is a space; each
// "%" takes the hexadecimal digits among the (at most two) characters
// behind it, blanks passed over; a code of 32 or more replaces the three
// characters, a lower code only turns the "%" into the code plus 16. A
// character that a step produces is never read again as a "%".
std::string ReferenceDecode(std::string_view raw) {
  std::string text(raw);
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t percent = text.find('%', start);
    if (percent == std::string::npos) break;
    int code = 0;
    for (char c : text.substr(percent + 1, 2)) {
      if (c == ' ' || c == '\t' || c == '\n') continue;
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) break;
      code = code * 16 + digit;
    }
    if (code < 32) {
      text[percent] = static_cast<char>(code + 16);
    } else {
      text.replace(percent, 3, 1, static_cast<char>(static_cast<unsigned char>(code)));
    }
    start = percent + 1;
  }
  return text;
}

void CheckDecoding(std::string_view raw) {
  const std::string decoded = DecodeFormValue(raw);
  if (decoded != ReferenceDecode(raw)) {
    std::fprintf(stderr, "DecodeFormValue differs from the decoding rule\n");
    std::abort();
  }
  if (decoded.size() > raw.size()) {
    std::fprintf(stderr, "a decoded value is longer than its text\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view request(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckDecoding(request);

  const bool chat = (choice & 1) != 0;
  const FieldPositions positions =
      (choice & 2) != 0 ? FieldPositions::Narrow16 : FieldPositions::Wide;
  try {
    const auto values = chat ? ReadFormFields(request, ChatNames, positions)
                             : ReadFormFields(request, LoginNames, positions);
    if (values) {
      const std::size_t wanted = chat ? ChatNames.size() : LoginNames.size();
      if (values->size() != wanted) {
        std::fprintf(stderr, "a value for every name, or none\n");
        std::abort();
      }
      for (const std::string& value : *values) {
        if (value.size() > request.size()) {
          std::fprintf(stderr, "a value longer than the request\n");
          std::abort();
        }
      }
    }
  } catch (const Failure&) {
    // A value whose length works out negative, or an end beyond 16 bits:
    // the request is closed without an answer.
  }
  return 0;
}
