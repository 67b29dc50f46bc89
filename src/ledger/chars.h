#pragma once

// Ends the input where it stands.
constexpr char ctrl_z = 0x1A;

// Byte classes of ledger text. Bytes of 0x80 and above, and the zero byte, belong to none of them.

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes 0x01 to 0x20 except the line feed: what is passed over before an amount.
inline bool is_blank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x01 && u <= 0x20 && u != '\n';
}
