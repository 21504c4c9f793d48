// The session in every mode against real servers started by the test
// (pyftpdlib with its TLS handler and passive-only permissions, vsftpd with
// ssl_enable and its default require_ssl_reuse): the certificate rules, and
// a round trip through the engine (check-out, edits, check-in, equal trees)
// in each of active plain, passive plain, passive TLS, active TLS and over
// ::1, with the mode's commands in the server's log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "text/Errors.h"
#include "text/Settings.h"
#include "SyncFixture.h"
#include "TestCerts.h"
#include "Proftpd.h"
#include "Vsftpd.h"
#include "remote/OpenRemote.h"
#include "remote/Remote.h"

namespace kelvra {
namespace {

using Lines = std::vector<std::string>;
using test::RealFtpOptions;
using test::RealFtpServer;
using test::TempDir;

// Binding a socket to ::1 is the real probe: a kernel may hand out IPv6 sockets while no interface
// carries that address. The zeroed structure leaves the port at 0, so the system picks a free one
// and the probe can't clash with a running server.
bool HasIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The commands of a log that name the connection's mode.
Lines ModeCommands(const Lines& commands) {
    // Keeps the mode verbs in the order sent and drops a repeat of the last one kept. Other
    // commands are skipped before that comparison, so PORT, RETR, PORT gives one PORT, while a
    // switch from PORT to EPSV and back would show as three entries.
    Lines out;
    for (const std::string& c : commands) {
        // A command without an argument, such as EPSV, has no space: find gives npos and substr
        // then takes the whole line.
        std::string verb = c.substr(0, c.find(' '));
        // Each verb here has four letters, which the comparison with the first four characters
        // below relies on. A longer or shorter verb added to the list would be pushed at every
        // repeat.
        for (const char* m : {"AUTH", "PBSZ", "PROT", "PORT", "EPRT", "EPSV", "PASV"})
            if (verb == m && (out.empty() || out.back() != c.substr(0, 4))) out.push_back(verb);
    }
    return out;
}

// ---------------------------------------------------------------- certificates

TEST(TlsCertificates, TrustStoreHostNameAndFingerprint) {
    TempDir tmp, root;
    test::TestCa ca(tmp.path());
    // OpenSSL takes its default trust store from this variable, so it is set before any session is
    // opened. It stays set for the rest of the process.
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    const test::CertFiles trusted = ca.Issue("trusted", {"IP:127.0.0.1", "DNS:localhost"});
    // Signed by the same CA as the trusted one, so the host name is all that can fail. The session
    // connects to an address, hence "IP address mismatch" in the expected text.
    const test::CertFiles otherHost = ca.Issue("other", {"DNS:other.example"});
    // The last two arguments place the validity wholly in the past; issuer and address are good,
    // so expiry is the one reason reported.
    const test::CertFiles expired = ca.Issue("expired", {"IP:127.0.0.1"}, -30, -1);
    const test::CertFiles self = ca.SelfSigned("self", {"IP:127.0.0.1"});
    const test::CertFiles selfExpired = ca.SelfSigned("self-expired", {"IP:127.0.0.1"}, -30, -1);
    // The start shared by the refusals that come from verification. The reasons follow in
    // brackets, then the fingerprint; the advice to trust that fingerprint is expected for the
    // self-signed certificates but not for a wrong host or an expired CA-issued one.
    const std::string notTrusted = "The server's certificate is not trusted (";
    struct Case {
        const char* text;
        // A reference, so the certificates must outlive the table; they are locals declared above
        // it.
        const test::CertFiles& cert;
        std::string fingerprint;  // TLSFingerprint
        std::string error;        // empty: logged in
    } cases[] = {
        {"trusted", trusted, "", ""},
        {"wrong host name", otherHost, "",
         notTrusted + "IP address mismatch); its fingerprint is " + otherHost.fingerprint},
        {"self-signed", self, "",
         notTrusted + "self-signed certificate); its fingerprint is " + self.fingerprint +
             "; if that is the server's, trust it: kelvra-cli config WC TLSFingerprint " +
             self.fingerprint},
        {"self-signed and expired", selfExpired, "",
         notTrusted + "self-signed certificate, certificate has expired); its fingerprint is " +
             selfExpired.fingerprint +
             "; if that is the server's, trust it: kelvra-cli config WC TLSFingerprint " +
             selfExpired.fingerprint},
        {"self-signed, its fingerprint", self, self.fingerprint, ""},
        {"self-signed, fingerprint lower case with colons", self, "sha256:" + [&] {
             // Drops the seven characters of "SHA256:" and rewrites the digits in pairs, with a
             // colon before each pair but the first: 12AB... becomes 12:ab:... The loop reads two
             // digits at a time and so needs an even number, which 64 is.
             std::string hex, digits = self.fingerprint.substr(7);
             for (size_t i = 0; i < digits.size(); i += 2)
                 hex += (i ? ":" : "") + std::string{char(std::tolower(digits[i])),
                                                     char(std::tolower(digits[i + 1]))};
             return hex;
         }(), ""},
        {"trusted, another certificate's fingerprint", trusted, self.fingerprint,
         "The server's certificate " + trusted.fingerprint +
             " is not the one TLSFingerprint names (" + self.fingerprint + ")"},
        {"expired", expired, "",
         notTrusted + "certificate has expired); its fingerprint is " + expired.fingerprint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RealFtpOptions options;
        options.tlsCert = c.cert.cert;
        options.tlsKey = c.cert.key;
        // The certificate is fixed when the server starts, so each case gets its own server, and
        // with it a command log that holds this case alone.
        RealFtpServer server(root.path(), "user", "secret", options);
        StringList ini;
        ini.SetValue(kKeyFTPHost, "127.0.0.1");
        ini.SetValue(kKeyFTPPort, std::to_string(server.port()));
        ini.SetValue(kKeyTLS, "1");
        // Set in every case, also to an empty text, which has to behave as no fingerprint: the
        // trust store then decides.
        ini.SetValue(kKeyTLSFingerprint, c.fingerprint);
        std::unique_ptr<Remote> remote = OpenRemote(ini, {"user", "secret"});
        if (c.error.empty()) {
            EXPECT_NO_THROW(remote->Connect());
            // The listing opens a data connection. Without it the log would end at the login
            // commands and hold no PORT for the check below.
            EXPECT_NO_THROW(remote->ListFolder("/"));
            remote->Disconnect();
            EXPECT_EQ(ModeCommands(server.Commands()), (Lines{"AUTH", "PBSZ", "PROT", "PORT"}));
        } else {
            EXPECT_THROW_MSG(remote->Connect(), NetError, c.error);
            EXPECT_FALSE(remote->Connected());
            // Nothing of the login went out.
            EXPECT_EQ(server.Commands(), Lines{"AUTH TLS"});
        }
    }
    // A fingerprint that isn't one is refused before any connection.
    StringList ini;
    ini.SetValue(kKeyFTPHost, "127.0.0.1");
    ini.SetValue(kKeyTLS, "1");
    // Four digits instead of 64. OpenRemote itself has to throw, so no server is started, no port
    // is set and Connect is never called.
    ini.SetValue(kKeyTLSFingerprint, "SHA256:12AB");
    EXPECT_THROW_MSG(OpenRemote(ini, {"u", "p"}), UsageError,
                     "TLSFingerprint \"SHA256:12AB\" is not SHA256: followed by 64 hexadecimal digits");
}

TEST(TlsCertificates, PlainLoginToAServerThatRequiresTls) {
    TempDir tmp, root;
    test::TestCa ca(tmp.path());
    const test::CertFiles self = ca.SelfSigned("self", {"IP:127.0.0.1"});
    // The options are filled by position (address, certificate, key), so this line depends on the
    // order of the members of RealFtpOptions.
    RealFtpServer server(root.path(), "user", "secret", RealFtpOptions{"127.0.0.1", self.cert, self.key});
    StringList ini;
    ini.SetValue(kKeyFTPHost, "127.0.0.1");
    ini.SetValue(kKeyFTPPort, std::to_string(server.port()));
    std::unique_ptr<Remote> remote = OpenRemote(ini, {"user", "secret"});
    // Without TLS=1 the session is plain, as a working copy without the key
    // always was: the server's refusal is the error.
    EXPECT_THROW_MSG(remote->Connect(), FtpError,
                     "SSL/TLS required on the control channel. "
                     "(the server requires TLS: kelvra-cli config WC TLS 1)");
}

// ---------------------------------------------------------------- round trips

enum class Server { Pyftpd, Vsftpd, Proftpd };

// The rows of the table below fill this by position. A new field belongs at the end with a
// default; put anywhere else, it would shift the values of the existing rows.
struct Mode {
    const char* name;
    Server server;
    bool passive;
    bool tls;
    bool ipv6;
    Lines modeCommands;  // what the server's log shows of the mode
    // Read only where the ProFTPD server is set up; in a row for another server it would change
    // nothing.
    bool tls12 = false;  // the server limited to TLS 1.2
    // ListOverControl=1: every folder by STAT (LIST only at the probe), the
    // refresh of the check-in too, and the snapshots those of LIST.
    bool stat = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Mode's namespace.
// Failures then name the mode instead of dumping the bytes of the struct.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class RoundTrip : public ::testing::TestWithParam<Mode> {};

TEST_P(RoundTrip, CheckoutEditsCheckinEqualTrees) {
    const Mode& m = GetParam();
    if (m.server == Server::Vsftpd)
        if (std::string why = test::VsftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (m.server == Server::Proftpd)
        if (std::string why = test::ProftpdServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (m.ipv6 && !HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";

    TempDir tmp, remoteRoot, localRoot;
    test::TestCa ca(tmp.path());
    // One certificate names both loopback addresses, so the IPv4 and the IPv6 rows pass the host
    // check with it.
    const test::CertFiles cert = ca.Issue("server", {"IP:127.0.0.1", "IP:::1"});
    setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    // Texts without line ends: in ASCII type the servers and the session
    // change those, which is not what this test is about.
    test::WriteFile(remoteRoot / "site/index.html", "<html></html>");
    // The length is given because the text holds a zero byte: without it the string would end
    // after "GIF89a". Six letters and three bytes make 9.
    test::WriteFile(remoteRoot / "site/img/logo.gif", std::string("GIF89a\0\x01\xff", 9));
    test::WriteFile(remoteRoot / "site/old/gone.txt", "gone");
    // Comes after the last write, since writing a file would stamp it with the present time again.
    test::SetTreeMTime(remoteRoot.path(), test::kOld);

    // Just one of the three is filled. They are declared before the session, so it is destroyed
    // first and the server outlives it; the lambda for the log refers to them too.
    std::unique_ptr<RealFtpServer> pyftpd;
    std::unique_ptr<test::VsftpdServer> vsftpd;
    std::unique_ptr<test::ProftpdServer> proftpd;
    std::string host = m.ipv6 ? "::1" : "127.0.0.1";
    // The login pyftpdlib is given; the other two servers bring their own and overwrite it.
    std::string user = "user", password = "secret";
    int port;
    std::function<Lines()> commands;
    if (m.server == Server::Proftpd) {
        test::ProftpdOptions options;
        options.host = host;
        // The comma joins both assignments under the one if, so certificate and key are set
        // together or not at all.
        if (m.tls) options.tlsCert = cert.cert, options.tlsKey = cert.key;
        if (m.tls12) options.tlsProtocols = "TLSv1.2";
        proftpd = std::make_unique<test::ProftpdServer>(remoteRoot.path(), options);
        port = proftpd->port();
        user = proftpd->user();
        password = proftpd->password();
        commands = [&] { return proftpd->Commands(); };
    } else if (m.server == Server::Vsftpd) {
        std::vector<std::string> config;
        if (m.ipv6) config.push_back("listen_address6=::1");
        if (m.tls)
            for (std::string line : {std::string("ssl_enable=YES"), "rsa_cert_file=" + cert.cert,
                                     "rsa_private_key_file=" + cert.key})
                config.push_back(line);
        // With passive mode switched off, a session that wrongly asked for it would fail here, not
        // merely differ in the log. The pyftpdlib branch does the reverse with passiveOnly;
        // ProFTPD gets neither limit, so there the check of the mode commands has to tell.
        if (!m.passive) config.push_back("pasv_enable=NO");
        vsftpd = std::make_unique<test::VsftpdServer>(remoteRoot.path(), config);
        port = vsftpd->port();
        user = vsftpd->user();
        password = vsftpd->password();
        commands = [&] { return vsftpd->Commands(); };
    } else {
        RealFtpOptions options;
        options.host = host;
        if (m.tls) options.tlsCert = cert.cert, options.tlsKey = cert.key;
        options.passiveOnly = m.passive;
        pyftpd = std::make_unique<RealFtpServer>(remoteRoot.path(), user, password, options);
        port = pyftpd->port();
        commands = [&] { return pyftpd->Commands(); };
    }

    CheckoutNewFields fields;
    fields.localRoot = localRoot.path();
    fields.ftpHost = host;
    fields.ftpPort = std::to_string(port);
    fields.ftpDir = "/site";
    fields.createShortcut = false;
    fields.passive = m.passive;
    fields.tls = m.tls;
    fields.timeout = "30";
    CreateCheckout(fields, "/usr/bin/kelvra");
    WorkingCopy wc = WorkingCopy::Open(localRoot.path());
    // Must come before OpenRemote, which is handed these settings.
    if (m.stat) wc.settings.SetValue(kKeyListOverControl, "1");
    std::unique_ptr<Remote> remote = OpenRemote(wc.settings, {user, password});
    remote->Connect();

    test::RecordingLog log;
    CheckoutApply(wc, *remote, AllChecked(CheckoutPrepare(wc, *remote).changes), log);
    // The check-in further down is the step that changes files in the served tree, so the handover
    // has to be done before it.
    if (vsftpd) vsftpd->GiveTreeToUser();
    if (proftpd) proftpd->GiveTreeToUser();
    EXPECT_EQ(test::TreeOf(localRoot.path()), test::TreeOf(remoteRoot / "site"));

    // One file changed, one deleted and one new in a new folder; logo.gif stays as it was.
    // Together they take the check-in through an overwrite, a delete and the making of a folder.
    test::WriteFile(localRoot / "index.html", "<html>edited</html>");
    ASSERT_EQ(0, ::unlink((localRoot / "old/gone.txt").c_str()));
    test::WriteFile(localRoot / "docs/new.txt", "new");
    // Done after the edits, because creating or removing a file also changes the time of its
    // folder. That is why docs and old are in the list beside the files.
    for (const char* p : {"index.html", "docs", "docs/new.txt", "old"})
        test::SetMTime(localRoot / p, test::kLater);
    // CheckinPrepare takes no session: it finds the changes from the working copy alone, and the
    // server is first needed by the apply.
    CheckinApply(wc, *remote, AllChecked(CheckinPrepare(wc).changes), log);
    EXPECT_EQ(test::TreeOf(remoteRoot / "site"), test::TreeOf(localRoot.path()));
    // Equal trees are not enough: the baseline must have taken in the check-in too, or this would
    // offer the files just uploaded as changes from the server.
    EXPECT_TRUE(CheckoutPrepare(wc, *remote).Empty());
    remote->Disconnect();
    const Lines sent = commands();
    EXPECT_EQ(ModeCommands(sent), m.modeCommands);
    // An exact count over the whole session: both check-out walks and the check-in between them.
    // Adding a folder to the tree, or listing one more or less often, changes it. Rows without the
    // setting must send none.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "STAT ."), m.stat ? 13 : 0);
    if (m.stat) EXPECT_EQ(std::count(sent.begin(), sent.end(), "LIST"), 1);
}

// PORT can carry only an IPv4 address, so active mode over ::1 needs EPRT. EPSV names no address
// and serves both families, which is why the passive lists have no IPv6 twin.
const Lines kActive4 = {"PORT"}, kActive6 = {"EPRT"}, kPassive = {"EPSV"};
// The order counts, as the lists are compared element by element: AUTH secures the control
// connection, then PBSZ and PROT must come before the first data connection.
const Lines kTlsActive = {"AUTH", "PBSZ", "PROT", "PORT"};
const Lines kTlsPassive = {"AUTH", "PBSZ", "PROT", "EPSV"};

// The flags after the server are passive, tls and ipv6, and after the commands tls12 and stat:
// "kActive4, false, true" is a plain active row with STAT listings. The name becomes part of the
// test's name, so it must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Modes, RoundTrip,
    ::testing::Values(Mode{"PyftpdActivePlain", Server::Pyftpd, false, false, false, kActive4},
                      Mode{"PyftpdPassivePlain", Server::Pyftpd, true, false, false, kPassive},
                      Mode{"PyftpdPassiveTls", Server::Pyftpd, true, true, false, kTlsPassive},
                      Mode{"PyftpdActiveTls", Server::Pyftpd, false, true, false, kTlsActive},
                      Mode{"PyftpdActiveIpv6", Server::Pyftpd, false, false, true, kActive6},
                      Mode{"PyftpdPassiveIpv6", Server::Pyftpd, true, false, true, kPassive},
                      Mode{"VsftpdActivePlain", Server::Vsftpd, false, false, false, kActive4},
                      Mode{"VsftpdPassivePlain", Server::Vsftpd, true, false, false, kPassive},
                      Mode{"VsftpdPassiveTls", Server::Vsftpd, true, true, false, kTlsPassive},
                      Mode{"VsftpdActiveTls", Server::Vsftpd, false, true, false, kTlsActive},
                      Mode{"VsftpdPassiveTlsIpv6", Server::Vsftpd, true, true, true, kTlsPassive},
                      Mode{"ProftpdActivePlain", Server::Proftpd, false, false, false, kActive4},
                      Mode{"ProftpdPassivePlain", Server::Proftpd, true, false, false, kPassive},
                      Mode{"ProftpdPassiveTls", Server::Proftpd, true, true, false, kTlsPassive},
                      Mode{"ProftpdActiveTls", Server::Proftpd, false, true, false, kTlsActive},
                      Mode{"ProftpdPassiveTlsIpv6", Server::Proftpd, true, true, true, kTlsPassive},
                      Mode{"ProftpdPassiveTls12", Server::Proftpd, true, true, false, kTlsPassive, true},
                      Mode{"ProftpdActiveTls12", Server::Proftpd, false, true, false, kTlsActive, true},
                      Mode{"PyftpdActiveStat", Server::Pyftpd, false, false, false, kActive4, false, true},
                      Mode{"VsftpdPassiveTlsStat", Server::Vsftpd, true, true, false, kTlsPassive, false, true},
                      Mode{"ProftpdActiveStat", Server::Proftpd, false, false, false, kActive4, false, true}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvra
