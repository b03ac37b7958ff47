// Roles: the role labels on the role panel and role selection.
#include <QLabel>
#include <QPlainTextEdit>

#include "TForm1.h"
#include "worker/Files.h"
#include "worker/LLMInferenceWrapper.h"
#include "worker/ModelLoader.h"

namespace {
const QString kNoUsableRoleTitle = QStringLiteral("なりきり設定:使えるなりきり設定がありません");
}

void TForm1::Button5Click() {
    ShowRoleNames();
}

void TForm1::ShowRoleNames() {
    RoleNames.clear();
    for (const QString& line : Memo5->toPlainText().split(u'\n')) {
        const QStringList fields = ModelLoader::SplitRoleFields(line);
        if (fields.size() == 2 || fields.size() >= 4) RoleNames << fields.first();
    }
    for (ClickLabel* label : RoleLabel) label->setVisible(false);
    for (int i = 0; i < RoleNames.size() && i < kRoleSlots; ++i) {
        RoleLabel[i]->setText(RoleNames[i]);
        RoleLabel[i]->setVisible(true);
    }
}

void TForm1::SelectRole(int slot) {
    if (InferenceWrapper == nullptr || slot < 0 || slot >= kRoleSlots) return;
    // Switching under a streaming reply would save that reply into the new role's history.
    if (RefuseDuringTurn()) return;
    LLMInferenceWrapper& w = *InferenceWrapper;
    if (w.RoleCount <= slot && w.CurrentStateFile.isEmpty()) {
        // No role loaded (the model load failed): chats cannot be saved, and the title says so
        // until a role can be selected.
        Label19->setText(kNoUsableRoleTitle);
        ShowHint(QStringLiteral("なりきり設定を読み込めませんでした。会話は保存されません。"));
    }
    if (w.RoleCount > slot) {
        const RoleEntry& role = w.Roles[static_cast<size_t>(slot)];
        // The state file names the role's history folder: never one outside assets/chathistory.
        if (!Files::IsPlainFileName(role.StateFile)) {
            AddLog(
                QStringLiteral("LLM"),
                QStringLiteral("Role refused: state file name is not a plain file name: ") + role.StateFile);
            // Without a role selected before, none is usable now: the title keeps saying so.
            if (w.CurrentStateFile.isEmpty()) Label19->setText(kNoUsableRoleTitle);
            ShowHint(QStringLiteral(
                "このなりきり設定は使えません（状態ファイル名が不正です）。会話は保存されません。"));
            return;
        }
        w.CurrentStateId = role.StateId;
        w.CurrentDisplayName = role.DisplayName;
        w.CurrentStateFile = role.StateFile;
        w.CurrentHistoryLimit = role.HistoryLimit;
        w.CurrentUserPrefix = role.UserPrefix;
        Label19->setText(QStringLiteral("なりきり設定 - ") + w.CurrentDisplayName);
    }
    for (int i = 0; i < kRoleSlots; ++i) {
        QPalette palette = RoleLabel[i]->palette();
        palette.setColor(QPalette::WindowText, i == slot ? QColor(0xFFFFFF00) : QColor(0xFFFFFFFF));
        RoleLabel[i]->setPalette(palette);
    }
    w.ReadHistoryList(w.CurrentStateFile);
    FillHistoryList();
    StartNewChat();
}
