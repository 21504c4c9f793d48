// OpenRemote: the one opener, which builds the Remote a working copy's
// ftp.ini asks for. The only unit above the seam that names a backend;
// adding one is a line here. Safe from any thread; fails with UsageError
// for settings no backend can take.
#pragma once

#include <memory>

#include "remote/Remote.h"
#include "text/StringList.h"

namespace kelvra {

// Builds the session a working copy's ftp.ini asks for (FTPHost, FTPPort,
// Passive, TLS, TLSFingerprint, Timeout; with Protocol=SFTP the SFTP
// session, HostKeyFingerprint and KeyFile) with the login; not connected
// yet. The transfer type starts as ASCII. Throws UsageError when
// TLSFingerprint or HostKeyFingerprint is set but can't be read, and for
// Passive, TLS or TLSFingerprint with SFTP.
std::unique_ptr<Remote> OpenRemote(const StringList& settings, const RemoteLogin& login,
                                   TraceFn trace = {});

}  // namespace kelvra
