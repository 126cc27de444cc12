#include "net/request_intake.h"

#include <algorithm>
#include <cmath>

#include "common/text_forms.h"
#include "common/trim.h"

namespace gabbleton {

namespace {

constexpr std::string_view EmptyLine = "\r\n\r\n";

std::size_t FindIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
  const auto it = std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(),
                              [](char a, char b) { return LowerAscii(a) == b; });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

// The Content-Length value: the text after the colon and any blanks, up to
// the end of its line.
double ContentLengthValue(std::string_view buffer, std::size_t headerAt) {
  std::size_t start = headerAt + std::string_view("content-length:").size();
  while (start < buffer.size() && (buffer[start] == ' ' || buffer[start] == '\t')) ++start;
  std::size_t end = buffer.find_first_of("\r\n", start);
  if (end == std::string_view::npos) end = buffer.size();
  return LeadingNumber(buffer.substr(start, end - start));
}

}  // namespace

IntakeResult TestRequestComplete(std::string_view buffer) {
  if (buffer.size() <= 3) return {};
  // A GET is taken at its first arrival; nothing more is awaited (the socket
  // layer hands it over only once its header section has ended).
  if (buffer.substr(0, 3) == "GET") return {Intake::Complete, buffer.size()};

  const std::size_t emptyLine = buffer.find(EmptyLine);
  if (emptyLine == std::string_view::npos) {
    if (buffer.size() > MaxHeaderSection + EmptyLine.size()) return {Intake::Refused, 0};
    return {};
  }
  if (emptyLine > MaxHeaderSection) return {Intake::Refused, 0};
  const std::size_t bodyStart = emptyLine + EmptyLine.size();

  const std::size_t header = FindIgnoringCase(buffer, "content-length:");
  if (header != std::string_view::npos) {
    const double length = ContentLengthValue(buffer, header);
    if (length > static_cast<double>(MaxContentLength)) return {Intake::Refused, 0};
    // A length of 0 or less, or not whole, never completes a request.
    if (length > 0 && length == std::floor(length)) {
      const auto bodyLength = static_cast<std::size_t>(length);
      if (buffer.size() - bodyStart >= bodyLength) {
        return {Intake::Complete, bodyStart + bodyLength};
      }
    }
  }
  if (buffer.size() > bodyStart + MaxContentLength + 2) return {Intake::Refused, 0};
  return {};
}

IntakeResult TestRequestWhole(std::string_view buffer) {
  // A POST, and any request that announces a body, is whole with its body;
  // anything else (a GET, a HEAD, an unknown method) once its header
  // section has ended.
  const bool announcesBody =
      buffer.starts_with("POST") || FindIgnoringCase(buffer, "content-length:") != std::string_view::npos;
  if (!buffer.starts_with("GET") && announcesBody) return TestRequestComplete(buffer);
  const std::size_t emptyLine = buffer.find(EmptyLine);
  if (emptyLine == std::string_view::npos) {
    if (buffer.size() > MaxHeaderSection + EmptyLine.size()) return {Intake::Refused, 0};
    return {};
  }
  if (emptyLine > MaxHeaderSection) return {Intake::Refused, 0};
  return {Intake::Complete, emptyLine + EmptyLine.size()};
}

}  // namespace gabbleton
