// How a file travels: as text, its line ends the server's way ("ASCII",
// FTP's "TYPE A"), or as its bytes ("BINARY", "TYPE I"). A plain enum,
// shared by the backends and the per-file choice of sync/TransferMode.h.
#pragma once

namespace kelvra {

enum class TransferType { Ascii = 0, Binary = 1 };

}  // namespace kelvra
