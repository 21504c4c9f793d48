// The working copy's "Settings" dialog: its fields from ftp.ini, the values
// it refuses (as kelvra-cli config does), what OK writes, and its layout at
// other fonts.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "TestSupport.h"
#include "UiTestSupport.h"
#include "text/Settings.h"
#include "uSettings.h"

using namespace kelvra::ui;
using kelvra::StringList;
using kelvra::test::ReadFile;
using kelvra::test::TempDir;
using kelvra::test::WriteFile;

namespace {

StringList Ini(const std::string& text) {
    StringList list;
    list.SetText(text);
    return list;
}

}  // namespace

class SettingsTest : public QObject {
    Q_OBJECT

private slots:
    void fieldsRefusalsAndWhatOkWrites() {
        TempDir tmp;
        const std::string file = tmp / "ftp.ini";
        const std::string before = "FTPHost=old.example.com\r\nFTPPort=2121\r\nFTPDir=/www\r\nOther=kept\r\n";
        WriteFile(file, before);
        TfmSettings dialog(Ini(before), QString::fromStdString(file));
        QCOMPARE(dialog.windowTitle(), QString("Settings"));
        // A field per key, with the file's text; the default while empty.
        for (const kelvra::SettingKey& key : kelvra::kSettingKeys) QVERIFY2(dialog.Field(key.name) != nullptr, key.name);
        QCOMPARE(dialog.Field("FTPHost")->text(), QString("old.example.com"));
        QCOMPARE(dialog.Field("ftpport")->text(), QString("2121"));
        QCOMPARE(dialog.Field("KeepAlive")->text(), QString());
        QCOMPARE(dialog.Field("KeepAlive")->placeholderText(), QString("empty: 20000"));

        const auto takes = [](const char* name) {
            return QString(kelvra::SettingTakes(*kelvra::FindSettingKey(name)));
        };
        struct Case {
            const char* key;
            const char* text;
            QString refusal;  // empty: accepted
        };
        const Case cases[] = {
            {"FTPPort", "abc", "\"abc\" is not a value FTPPort can take: enter " + takes("FTPPort") + "."},
            {"FTPPort", "70000", "\"70000\" is not a value FTPPort can take: enter " + takes("FTPPort") + "."},
            {"FTPPort", "", ""},  // the default, 21
            {"FTPHost", "", "FTPHost can't be empty: enter " + takes("FTPHost") + "."},
            {"Passive", "2", "\"2\" is not a value Passive can take: enter " + takes("Passive") + "."},
            {"Connections", "17", "\"17\" is not a value Connections can take: enter " + takes("Connections") + "."},
            {"Connections", "4", ""},
        };
        for (const Case& c : cases) {
            QLineEdit* field = dialog.Field(c.key);
            const QString was = field->text();
            field->setText(c.text);
            QVERIFY2(dialog.Refusal() == c.refusal, qPrintable(QString(c.key) + "=" + c.text + ": " + dialog.Refusal()));
            field->setText(was);
        }
        // Refused, nothing is written and the dialog stays.
        QCOMPARE(ReadFile(file), before);

        // OK writes what changed; the other lines stay as they were.
        dialog.Field("FTPHost")->setText("new.example.com");
        dialog.Field("FTPPort")->clear();
        dialog.Field("Passive")->setText("1");
        dialog.btnOK->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(ReadFile(file), std::string("FTPHost=new.example.com\r\nFTPDir=/www\r\nOther=kept\r\nPassive=1\r\n"));
        QCOMPARE(dialog.Settings().Value("FTPHost"), std::string("new.example.com"));
    }

    // A larger application font gives a larger smallest size; no text is
    // cut and no control covered.
    void layoutFollowsTheFont() {
        QSize normal;
        for (double factor : {1.0, 1.6}) {
            kelvra::test::ScaledAppFont font(factor);
            TfmSettings dialog(Ini("FTPHost=a\r\n"), "/tmp/ftp.ini");
            dialog.resize(dialog.minimumSizeHint());
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            const QStringList faults = kelvra::test::LayoutFaults(&dialog);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
            if (factor > 1.0)
                QVERIFY(dialog.minimumSizeHint().width() > normal.width() &&
                        dialog.minimumSizeHint().height() > normal.height());
            normal = dialog.minimumSizeHint();
        }
    }
};

QTEST_MAIN(SettingsTest)
#include "uSettings_test.moc"
