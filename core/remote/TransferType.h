// The transfer type of an FTP data connection: ASCII ("TYPE A") or binary
// ("TYPE I"). A plain enum, shared by the session and the per-file choice
// of sync/TransferMode.h.
#pragma once

namespace kelvra {

enum class TransferType { Ascii = 0, Binary = 1 };

}  // namespace kelvra
