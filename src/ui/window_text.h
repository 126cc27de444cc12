// The window's side of the text boundary: the core speaks 8-bit text, Qt
// speaks QString; every crossing goes through these two, as Latin-1.
#pragma once

#include <QString>

#include <string>

namespace gabbleton {

inline QString FromCore(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Characters beyond Latin-1 become '?', as an 8-bit text box would store them.
inline std::string ToCore(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace gabbleton
