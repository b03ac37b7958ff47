#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// Where chat requests go when the server forwards them to an OpenAI-compatible
// chat-completions endpoint instead of composing canned replies. Read from the [forward]
// section of backend.ini in the working folder.
struct ForwardSettings {
    static constexpr int kDefaultTimeoutMs = 60000;

    bool enabled = false;
    QUrl url;                           // the full chat-completions endpoint
    QString model;                      // sent as "model"; left out of the request when empty
    QByteArray apiKey;                  // secret: never logged, never echoed
    QString keySource;                  // where the key came from, for the start-up log line
    int timeoutMs = kDefaultTimeoutMs;  // longest silence allowed from the upstream
    QString problem;                    // non-empty: forwarding is on but the settings cannot be used

    // The endpoint for log lines: without user name, password or query, which may hold secrets.
    QString UrlForLog() const;
    // text with every occurrence of the key blotted out.
    QString Redacted(QString text) const;
};

// Reads the [forward] section of the INI file at path. A missing file or section, or
// enabled=false, gives forwarding off. Forwarding on with unusable values keeps enabled
// and names the first fault in problem (without quoting the key).
ForwardSettings ReadForwardSettings(const QString& path);
