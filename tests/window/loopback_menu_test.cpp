// The window's loopback check: where its item is, that it waits for rest
// and for the user's yes, and that its report is the check's on the port in
// use, which it leaves with the word the drivers last got.

#include "controller/motion_state.h"
#include "ports/simulated_plug.h"
#include "ports/simulated_ports.h"
#include "ports/simulated_table.h"
#include "window/main_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr int kMoveTimeoutMs = 20000; // generous: CI machines are shared

// Answers the next message box the window opens with `button`, once it is
// up, and keeps its text in `text`.
void answerNextBox(QMessageBox::StandardButton button, QString *text) {
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, text] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        *text = box->objectName() + QLatin1Char('|') + box->text();
        poll->deleteLater();
        box->button(button)->click();
    });
    poll->start(10);
}

class LoopbackMenu : public ::testing::Test {
protected:
    void SetUp() override {
        motionState = MotionState{};
        // As --simulate has it: a table at every base, each the option's.
        auto owned = std::make_unique<SimulatedPorts>();
        table = owned->tableAt(0x378);
        form = std::make_unique<TForm1>(std::move(owned));
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    SimulatedTable *table = nullptr;
    std::unique_ptr<TForm1> form;
};

TEST_F(LoopbackMenu, IsInTheViewMenuAndUsableOnlyAtRest) {
    EXPECT_TRUE(form->View1->actions().contains(form->CheckLoopback1));
    EXPECT_EQ(form->CheckLoopback1->text(), QStringLiteral("Check this port with a &loopback plug\u2026"));
    EXPECT_TRUE(form->CheckLoopback1->isEnabled());

    form->Edit1->setText(QStringLiteral("400"));
    form->Run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->Stop->isEnabled(); }, kMoveTimeoutMs));
    EXPECT_FALSE(form->CheckLoopback1->isEnabled());
    // Triggered all the same (a shortcut, an accessibility tool): no
    // question, no pattern amid the move's words.
    const std::size_t writes = table->totalWrites();
    form->checkLoopbackPlug();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    form->Stop->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->GroupBox1->isEnabled(); }, kMoveTimeoutMs));
    EXPECT_LE(table->totalWrites() - writes, 2u) << "at most the ticks already due";
    EXPECT_TRUE(form->CheckLoopback1->isEnabled());
}

TEST_F(LoopbackMenu, AsksFirstAndWritesNothingWhenCancelled) {
    table->fitPlug(SimulatedPlug{});
    QString question;
    answerNextBox(QMessageBox::Cancel, &question);
    const std::size_t writes = table->totalWrites();
    form->CheckLoopback1->trigger();
    EXPECT_TRUE(question.startsWith(QStringLiteral("LoopbackQuestion|"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("unplug"))) << question.toStdString();
    EXPECT_EQ(table->totalWrites(), writes);
}

TEST_F(LoopbackMenu, ReportsThePlugAndLeavesTheLastWordSent) {
    // A move first, so the drivers' last word has a DIR line high.
    form->Edit1->setText(QStringLiteral("3"));
    form->RadioButton1->setChecked(true);
    form->Run->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->GroupBox1->isEnabled(); }, kMoveTimeoutMs));
    const std::uint16_t lastWord = table->dataRegister();
    ASSERT_NE(lastWord, 0);

    struct Row {
        const char *plug;
        const char *words;
    };
    for (const Row &row :
         {Row{"good", "Every line answers"}, Row{"stuck-high=D1", "D1 (pin 3 to pin 13, SELECT): stuck high"}}) {
        SCOPED_TRACE(row.plug);
        table->fitPlug(parseSimulatedPlug(row.plug));
        QString question, report;
        answerNextBox(QMessageBox::Yes, &question);
        QTimer::singleShot(50, [&report] { answerNextBox(QMessageBox::Ok, &report); });
        form->CheckLoopback1->trigger();
        EXPECT_TRUE(report.startsWith(QStringLiteral("LoopbackReport|"))) << report.toStdString();
        EXPECT_TRUE(report.contains(QLatin1String(row.words))) << report.toStdString();
        EXPECT_TRUE(report.contains(QLatin1String("0x378"))) << report.toStdString();
        EXPECT_EQ(table->dataRegister(), lastWord);
    }
    table->fitPlug(std::nullopt);
    QString question, report;
    answerNextBox(QMessageBox::Yes, &question);
    QTimer::singleShot(50, [&report] { answerNextBox(QMessageBox::Ok, &report); });
    form->CheckLoopback1->trigger();
    EXPECT_TRUE(report.contains(QLatin1String("no loopback plug is fitted"))) << report.toStdString();
}

} // namespace
