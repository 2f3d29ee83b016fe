// Printing the data of a station's answer.
//
// The data comes from the wire, so when standard output is a terminal its
// control bytes (C0 bytes including CR and LF, DEL, and the C1 controls in
// their UTF-8 form C2 80..C2 9F) are printed as "\xNN", one escape per byte:
// a station can then neither move the cursor, clear the screen, set the
// window title nor start a line that looks like another answer. Output to a
// file or pipe keeps the bytes as they came. The fixed texts around the data
// (their CR LF line ends) are printed by the callers, unchanged.
//
// Callable from any thread; the terminal check is made at each print.
#pragma once
#include <string>
#include <string_view>

// Appends text to out with its control bytes escaped as above.
void answer_text_escape(std::string_view text, std::string& out);

// Prints ", data: " and text (up to its NUL) to standard output, escaped
// when standard output is a terminal.
void answer_text_print_data(const char* text);
