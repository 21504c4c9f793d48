// kelvra: the desktop program. Argument 1 alone chooses the mode (a working
// copy's local root opens the Actions window, anything else the "Checkout
// New" dialog); the run ends with exit code 0 when the main window closes.
#include <QTimer>

#include "Program.h"

int main(int argc, char** argv) {
    kelvra::ui::KelvraApplication app(argc, argv);
    kelvra::ui::Program program(kelvra::ui::Argument1(app.arguments()));
    QObject::connect(&program, &kelvra::ui::Program::Finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    QTimer::singleShot(0, &program, &kelvra::ui::Program::Start);
    return app.exec();
}
