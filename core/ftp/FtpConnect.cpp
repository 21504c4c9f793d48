#include <cctype>
#include <chrono>

#include "text/Settings.h"
#include "ftp/FtpMlsd.h"
#include "ftp/FtpSessionImpl.h"

namespace kelvra {

void FtpSession::Impl::ConnectSocket() {
    if (!IsPortNumber(port)) throw NetError("Invalid port: " + std::to_string(port));
    auto deadline = Clock::now() + std::chrono::seconds(waiter.LimitSeconds());
    const std::string where = host + ":" + std::to_string(port);
    const std::string timedOut = "Cannot connect to " + where + ": no answer within " +
                                 std::to_string(waiter.LimitSeconds()) + " seconds";
    std::string lastError = "no address";
    for (const SocketAddress& address : ResolveHost(host, port, waiter, deadline)) {
        if (!ctrl.Connect(address, deadline, timedOut)) {
            lastError = ctrl.LastError();
            continue;
        }
        localAddr = ctrl.LocalAddress();
        peerAddr = ctrl.PeerAddress();
        control.Restart();
        connected = true;
        return;
    }
    throw NetError("Cannot connect to " + where + ": " + lastError);
}

void FtpSession::Impl::Login() {
    FtpControl::Expect(control.ReadReply(), {220});
    if (useTls) {
        // Strict: with TLS asked for, nothing of the login goes out unless
        // the handshake and the certificate have passed; there is no quiet
        // fall back to plain FTP.
        const std::string mechanism = "TLS";
        Send("AUTH", &mechanism);
        FtpReply reply = control.ReadReply();
        if (reply.code != 234) throw FtpError("The server refused TLS: " + reply.Text(), reply.code);
        // Bytes after the 234 were sent in the clear, before the handshake:
        // someone on the way may have put them there.
        if (control.Reader().Pending() || control.Reader().FirstCode() != 0)
            throw NetError("TLS handshake failed: the server sent more after its 234 reply");
        tls = std::make_unique<TlsClient>(host, fingerprint);
        ctrl.StartTls(*tls, true);
    }
    try {
        FtpReply reply = Command("USER", &user, {230, 331});
        if (reply.code == 331) Command("PASS", &password, {230});
    } catch (const FtpError& e) {
        // Lenient in what is taken for the reason: a plain login refused
        // with 534, or with a text that names TLS, SSL or encryption
        // ("Non-anonymous sessions must use encryption.").
        std::string lower = e.what();
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (useTls || (e.code() != 534 && lower.find("tls") == std::string::npos &&
                       lower.find("ssl") == std::string::npos &&
                       lower.find("encrypt") == std::string::npos))
            throw;
        throw FtpError(WithHint(e.what(), "the server requires TLS: kelvra-cli config WC TLS 1"),
                       e.code(), e.command());
    }
    if (useTls) {
        const std::string zero = "0", priv = "P";
        Command("PBSZ", &zero, {200});
        Command("PROT", &priv, {200});
        protectData = true;
    }
    const std::string t = type == TransferType::Binary ? "I" : "A";
    Command("TYPE", &t, {200});
    // The answer to SYST is not used; 500 from servers that don't know it.
    Command("SYST", nullptr, {200, 215, 500});
    if (useMlsd) {
        // Lenient: any reply but a 211 that lists MLST or MLSD (a 500 or
        // 502 from servers without FEAT) means LIST, as without the setting.
        Send("FEAT", nullptr);
        const FtpReply features = control.ReadReply();
        std::string text;
        for (const std::string& line : features.lines) text += line + "\n";
        machineListings = features.code == 211 && FeaturesOfferMlsd(text);
    }
    // Machine listings, where offered, are what was asked for first: their
    // exact stamps.
    if (useStat && !machineListings) ProbeStat();
}

}  // namespace kelvra
