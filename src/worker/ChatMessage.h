#pragma once

#include <QString>

// One entry of the conversation buffer.
struct ChatMessage {
    QString role;          // "user" or "assistant"; empty when the entry holds no message
    QString content;       // message text, may contain line breaks
    bool view = false;     // shown in the chat view
    bool initial = false;  // from the role's initial prompt: always sent, never saved
};

// One saved conversation of the selected role.
struct HistoryEntry {
    QString Date;
    QString Number;  // 30 random letters
    QString Title;
    QString HistoryJsonFileName;
    bool Deleted = false;  // in memory only
};

// One role of the role list, with the state id the server reported for it.
struct RoleEntry {
    QString ModelFile;
    QString StateFile;
    QString DisplayName;
    QString StateId;
    int HistoryLimit = 0;  // -1: send every entry
    QString UserPrefix;    // ends with a line feed when set
};
