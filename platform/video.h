#pragma once
#include <cstdint>

#include "platform/result_codes.h"

// The console's size and cursor. The calls act only when standard output is
// a terminal and TERM is not "dumb"; otherwise they do nothing, write
// nothing, and fail.
using HVIO = std::uint16_t;

struct __attribute__((packed)) VIOMODEINFO {
  std::uint16_t cb;
  std::uint8_t fbType;
  std::uint8_t color;
  std::uint16_t col;
  std::uint16_t row;
  std::uint16_t hres;
  std::uint16_t vres;
  std::uint8_t fmt_ID;
  std::uint8_t attrib;
  std::uint32_t buf_addr;
  std::uint32_t buf_length;
  std::uint32_t full_length;
  std::uint32_t partial_length;
  std::uint32_t ext_data_addr;
};
static_assert(sizeof(VIOMODEINFO) == 34);

APIRET VioGetMode(VIOMODEINFO* mode, HVIO vio);
APIRET VioSetMode(VIOMODEINFO* mode, HVIO vio);
APIRET VioGetCurPos(std::uint16_t* row, std::uint16_t* column, HVIO vio);
APIRET VioSetCurPos(std::uint16_t row, std::uint16_t column, HVIO vio);
// `cell` is a character and its attribute, used for the uncovered lines.
APIRET VioScrollUp(std::uint16_t top, std::uint16_t left, std::uint16_t bottom, std::uint16_t right,
                   std::uint16_t lines, const std::uint8_t* cell, HVIO vio);
