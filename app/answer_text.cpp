#include "app/answer_text.h"

#include <cstdio>
#include <cstring>

#include "platform/pal_host.h"

namespace {

bool c1_lead(std::string_view text, size_t i) {
  const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
  return static_cast<unsigned char>(text[i]) == 0xC2 && next >= 0x80 && next <= 0x9F;
}

void append_escape(unsigned char b, std::string& out) {
  char code[5];
  std::snprintf(code, sizeof code, "\\x%02x", b);
  out += code;
}

}  // namespace

void answer_text_escape(std::string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {  // bounded by the text
    const auto b = static_cast<unsigned char>(text[i]);
    if (c1_lead(text, i)) {
      append_escape(b, out);
      append_escape(static_cast<unsigned char>(text[++i]), out);
    } else if (b < 0x20 || b == 0x7F) {
      append_escape(b, out);
    } else {
      out += static_cast<char>(b);
    }
  }
}

void answer_text_print_data(const char* text) {
  if (!pal_stdout_is_terminal()) {
    std::printf(", data: %s", text);
    return;
  }
  std::string shown;
  answer_text_escape(text, shown);
  std::printf(", data: %s", shown.c_str());
}
