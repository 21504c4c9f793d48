// kelvra: the desktop program. Argument 1 alone chooses the mode (a working
// copy's local root opens the Actions window, anything else the "Checkout
// New" dialog); the run ends with exit code 0 when the main window closes.
// "--version" and "--help" answer on the terminal and end at once.
#include <QTimer>

#include <signal.h>

#include <iostream>

#include "Program.h"

int main(int argc, char** argv) {
    // A socket whose peer has gone (a refused TLS data connection) fails
    // the write with EPIPE instead of ending the program.
    signal(SIGPIPE, SIG_IGN);
    // Before the application object, which would need a display.
    if (kelvra::ui::AnswerOnTerminal(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(), std::cout))
        return 0;
    kelvra::ui::KelvraApplication app(argc, argv);
    kelvra::ui::Program program(kelvra::ui::Argument1(app.arguments()));
    QObject::connect(&program, &kelvra::ui::Program::Finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    QTimer::singleShot(0, &program, &kelvra::ui::Program::Start);
    return app.exec();
}
