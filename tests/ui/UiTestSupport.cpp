#include "UiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>

namespace kelvra::test {

ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::Poll);
    timer_.start();
}

void ModalDriver::Then(Step step) { steps_.push_back(std::move(step)); }

bool ModalDriver::eventFilter(QObject* watched, QEvent* event) {
    if (watched == handled_ && event->type() == QEvent::Hide) handled_ = nullptr;
    return QObject::eventFilter(watched, event);
}

void ModalDriver::Poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) {
        handled_ = nullptr;
        return;
    }
    if (modal == handled_) return;
    handled_ = modal;
    modal->installEventFilter(this);
    if (steps_.empty()) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        unexpected_ << (box ? box->windowTitle() + "|" + box->text() : modal->objectName());
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        return;
    }
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step(modal);
}

QString Describe(const QMessageBox* box) {
    if (box == nullptr) return "(not a message box)";
    QString icon;
    switch (box->icon()) {
        case QMessageBox::Critical: icon = "critical"; break;
        case QMessageBox::Information: icon = "information"; break;
        case QMessageBox::Warning: icon = "warning"; break;
        case QMessageBox::Question: icon = "question"; break;
        default: icon = "none"; break;
    }
    return icon + "|" + box->windowTitle() + "|" + box->text();
}

void PressOk(QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box != nullptr && box->button(QMessageBox::Ok) != nullptr)
        box->button(QMessageBox::Ok)->click();
    else if (auto* dialog = qobject_cast<QDialog*>(modal))
        dialog->accept();
}

}  // namespace kelvra::test
