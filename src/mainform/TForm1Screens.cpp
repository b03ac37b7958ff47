// Screen switching: the screens fade out to one tenth, the page changes, they fade back in.
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QStackedWidget>

#include <utility>

#include "TForm1.h"

void TForm1::FadeTabControl(qreal from, qreal to) {
    // Between switches the screens draw without the effect (see FadeWidget).
    TabControl1Opacity->setEnabled(true);
    auto* fade = new QPropertyAnimation(TabControl1Opacity, "opacity", TabControl1);
    fade->setStartValue(from);
    fade->setEndValue(to);
    fade->setDuration(1000);
    if (to >= 1.0) {
        connect(fade, &QAbstractAnimation::finished, TabControl1Opacity, [this] {
            TabControl1Opacity->setEnabled(false);
            // Repaint what was last drawn through the effect; scroll areas' viewports
            // do not follow their parent's update.
            TabControl1->update();
            for (QWidget* child : TabControl1->currentWidget()->findChildren<QWidget*>()) child->update();
        });
    }
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void TForm1::TabMovingTimerTimer() {
    TabMovingTimer.Disable();
    if (TabMovePhase == 0) {
        FadeTabControl(1.0, 0.1);
        TabMovingTimer.setInterval(1100);
        TabMovePhase = 1;
        TabMovingTimer.Enable();
    } else if (TabMovePhase == 1) {
        // The target is read now, so a request made during the fade-out redirects the switch.
        if (TabMovingTimer.Tag >= 0 && TabMovingTimer.Tag < TabControl1->count()) {
            TabControl1->setCurrentIndex(TabMovingTimer.Tag);
        }
        FadeTabControl(0.1, 1.0);
        TabMovingTimer.setInterval(1100);
        TabMovePhase = 2;
        TabMovingTimer.Enable();
    } else {
        TabMovePhase = 0;
        TabMovingTimer.setInterval(10);
        // A hint that came while the screens faded is shown now that the chat screen is seen.
        if (!pendingHint_.isEmpty() && TabControl1->currentIndex() == kChat) {
            const QString hint = std::exchange(pendingHint_, QString());
            ShowHint(hint);
        }
    }
}

void TForm1::RequestScreen(Screen screen) {
    TabMovingTimer.Tag = screen;
    TabMovingTimer.Enable();
}

void TForm1::Image7Click() {
    RequestScreen(kNotices);
}

void TForm1::Image8Click() {
    RequestScreen(kSplash);
}
