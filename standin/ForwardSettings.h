#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <array>

// What becomes of one of the app's sampling numbers in the forwarded request.
struct SamplingRule {
    enum class Mode {
        Pass,   // the app's value as it is
        Omit,   // left out: the upstream uses its own default
        Fixed,  // value, whatever the app sent
    };
    Mode mode = Mode::Pass;
    double value = 0;
};

// The sampling keys of a chat request, in the order of ForwardSettings::sampling.
inline constexpr std::array<const char*, 5> kSamplingKeys{"temperature", "top_p", "max_tokens",
                                                          "presence_penalty", "frequency_penalty"};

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
    // One rule per entry of kSamplingKeys. The app's penalties suit its own model only, so
    // they are left out unless the file says otherwise.
    std::array<SamplingRule, kSamplingKeys.size()> sampling{SamplingRule{}, SamplingRule{}, SamplingRule{},
                                                            SamplingRule{SamplingRule::Mode::Omit},
                                                            SamplingRule{SamplingRule::Mode::Omit}};
    QString caFile;                         // extra certificates to trust, as named in the file
    QList<QSslCertificate> caCertificates;  // read from caFile
    QString problem;                        // non-empty: forwarding is on but the settings cannot be used

    // The endpoint for log lines: without user name, password or query, which may hold secrets.
    QString UrlForLog() const;
    // What each sampling key becomes: "temperature pass, top_p 0.9, ..., frequency_penalty omit".
    QString SamplingForLog() const;
    // text with every occurrence of the key blotted out.
    QString Redacted(QString text) const;
};

// Reads the [forward] section of the INI file at path. A missing file or section, or
// enabled=false, gives forwarding off. Forwarding on with unusable values keeps enabled
// and names the first fault in problem (without quoting the key).
ForwardSettings ReadForwardSettings(const QString& path);
