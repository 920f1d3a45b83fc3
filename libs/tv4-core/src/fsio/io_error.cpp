#include "fsio/io_error.hpp"

#include <cstring>

namespace tv4::fsio {

IoError IoError::from_errno(int code, std::string_view context) {
  IoError e;
  e.kind = code == ENOENT ? Kind::NotFound : Kind::Os;
  e.code = code;
  if (!context.empty()) {
    e.text.assign(context);
    e.text += ": ";
  }
  e.text += std::strerror(code);
  return e;
}

IoError IoError::custom(Kind kind, std::string text) {
  IoError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace tv4::fsio
