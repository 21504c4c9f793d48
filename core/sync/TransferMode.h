// The transfer type chosen per file from its name: IsBinaryFile over the
// fixed text-extension list, and the names written in the log. Pure
// functions, safe from any thread; nothing here fails.
#pragma once

#include <string_view>

#include "remote/TransferType.h"

namespace kelvra {

// "ASCII" for TransferType::Ascii (0), "BINARY" for TransferType::Binary (1).
extern const char* const TransferTypeNames[2];

// True when the file of this change-list path moves in binary mode.
bool IsBinaryFile(std::string_view path);

}  // namespace kelvra
