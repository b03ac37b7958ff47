#include "ForwardSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <cmath>
#include <optional>

namespace {

constexpr int kMaxTimeoutMs = 24 * 60 * 60 * 1000;
constexpr int kMaxTokensLimit = 10000000;
constexpr qint64 kMaxCaFileBytes = 4 * 1024 * 1024;

// QSettings turns an unquoted value with commas into a list; joining restores the text.
QString Text(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(u',').trimmed();
    return value.toString().trimmed();
}

std::optional<bool> ParseBool(const QString& text) {
    const QString lower = text.toLower();
    if (lower.isEmpty() || lower == u"false" || lower == u"0" || lower == u"no" || lower == u"off")
        return false;
    if (lower == u"true" || lower == u"1" || lower == u"yes" || lower == u"on") return true;
    return std::nullopt;
}

bool HasControlCharacters(const QByteArray& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

// One sampling key's rule: empty or "pass" keeps the default or the app's value, "omit" leaves
// the key out, a number replaces the app's value. Nothing when the text is none of these.
std::optional<SamplingRule> ParseSamplingRule(const QString& key, const QString& text,
                                              const SamplingRule& fallback) {
    const QString lower = text.toLower();
    if (lower.isEmpty()) return fallback;
    if (lower == u"pass") return SamplingRule{SamplingRule::Mode::Pass};
    if (lower == u"omit") return SamplingRule{SamplingRule::Mode::Omit};
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    if (key == u"max_tokens" && (value < 1 || value > kMaxTokensLimit || value != std::floor(value)))
        return std::nullopt;
    return SamplingRule{SamplingRule::Mode::Fixed, value};
}

}  // namespace

QString ForwardSettings::UrlForLog() const {
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString ForwardSettings::SamplingForLog() const {
    QStringList rules;
    for (size_t i = 0; i < kSamplingKeys.size(); ++i) {
        const SamplingRule& rule = sampling[i];
        const QString how = rule.mode == SamplingRule::Mode::Pass   ? QStringLiteral("pass")
                            : rule.mode == SamplingRule::Mode::Omit ? QStringLiteral("omit")
                                                                    : QString::number(rule.value);
        rules.append(QString::fromLatin1(kSamplingKeys[i]) + u' ' + how);
    }
    return rules.join(QStringLiteral(", "));
}

QString ForwardSettings::Redacted(QString text) const {
    if (!apiKey.isEmpty()) text.replace(QString::fromUtf8(apiKey), QStringLiteral("***"));
    return text;
}

ForwardSettings ReadForwardSettings(const QString& path) {
    ForwardSettings forward;
    if (!QFileInfo(path).isFile()) return forward;
    const QSettings settings(path, QSettings::IniFormat);
    const auto noteProblem = [&forward](const QString& why) {
        if (forward.problem.isEmpty()) forward.problem = why;
    };
    if (settings.status() != QSettings::NoError) {
        // Without a readable file there is no telling whether forwarding was wanted.
        forward.enabled = true;
        noteProblem(QStringLiteral("%1 cannot be read as an INI file").arg(QFileInfo(path).fileName()));
        return forward;
    }

    const QString enabledText = Text(settings, QStringLiteral("forward/enabled"));
    const std::optional<bool> enabled = ParseBool(enabledText);
    if (!enabled) {
        // A typo in the switch most likely meant "on"; the reply says what is wrong.
        forward.enabled = true;
        noteProblem(QStringLiteral("enabled must be true or false, got \"%1\"").arg(enabledText.left(40)));
        return forward;
    }
    forward.enabled = *enabled;
    if (!forward.enabled) return forward;

    const QString urlText = Text(settings, QStringLiteral("forward/url"));
    forward.url = QUrl(urlText, QUrl::StrictMode);
    if (urlText.isEmpty()) {
        noteProblem(QStringLiteral("url is missing"));
    } else if (!forward.url.isValid() || forward.url.host().isEmpty() ||
               (forward.url.scheme() != u"http" && forward.url.scheme() != u"https")) {
        // The text is not quoted back: a malformed URL may still carry a password.
        noteProblem(QStringLiteral("url is not an http:// or https:// address"));
    }

    forward.model = Text(settings, QStringLiteral("forward/model"));

    const QString timeoutText = Text(settings, QStringLiteral("forward/timeout_ms"));
    if (!timeoutText.isEmpty()) {
        bool ok = false;
        const int timeout = timeoutText.toInt(&ok);
        if (!ok || timeout < 1 || timeout > kMaxTimeoutMs) {
            noteProblem(QStringLiteral("timeout_ms wants a number from 1 to %1, got \"%2\"")
                            .arg(kMaxTimeoutMs)
                            .arg(timeoutText.left(40)));
        } else {
            forward.timeoutMs = timeout;
        }
    }

    for (size_t i = 0; i < kSamplingKeys.size(); ++i) {
        const QString key = QString::fromLatin1(kSamplingKeys[i]);
        const QString text = Text(settings, QStringLiteral("forward/") + key);
        if (const std::optional<SamplingRule> rule = ParseSamplingRule(key, text, forward.sampling[i])) {
            forward.sampling[i] = *rule;
        } else {
            noteProblem(
                QStringLiteral("%1 wants a number, pass or omit, got \"%2\"").arg(key, text.left(40)) +
                (key == u"max_tokens" ? QStringLiteral(" (a whole number from 1 to %1)").arg(kMaxTokensLimit)
                                      : QString()));
        }
    }

    // A relative CA file is found next to the settings file, where the user keeps both.
    forward.caFile = Text(settings, QStringLiteral("forward/ca_file"));
    if (!forward.caFile.isEmpty()) {
        const QString caPath = QFileInfo(path).dir().filePath(forward.caFile);
        QFile file(caPath);
        if (QFileInfo(caPath).size() > kMaxCaFileBytes || !file.open(QIODevice::ReadOnly)) {
            noteProblem(QStringLiteral("ca_file %1 cannot be read").arg(QDir::toNativeSeparators(caPath)));
        } else {
            const QByteArray pem = file.readAll();
            forward.caCertificates = QSslCertificate::fromData(pem, QSsl::Pem);
            if (forward.caCertificates.isEmpty())
                forward.caCertificates = QSslCertificate::fromData(pem, QSsl::Der);
            if (forward.caCertificates.isEmpty()) {
                noteProblem(QStringLiteral("ca_file %1 holds no certificate (PEM or DER)")
                                .arg(QDir::toNativeSeparators(caPath)));
            }
        }
    }

    forward.apiKey = Text(settings, QStringLiteral("forward/api_key")).toUtf8();
    const QString keyVariable = Text(settings, QStringLiteral("forward/api_key_env"));
    if (!forward.apiKey.isEmpty()) {
        forward.keySource = QStringLiteral("api_key in %1").arg(QFileInfo(path).fileName());
    } else if (!keyVariable.isEmpty()) {
        forward.apiKey = qEnvironmentVariable(qPrintable(keyVariable)).trimmed().toUtf8();
        forward.keySource = forward.apiKey.isEmpty()
                                ? QStringLiteral("none (environment variable %1 is not set)").arg(keyVariable)
                                : QStringLiteral("environment variable %1").arg(keyVariable);
    } else {
        forward.keySource = QStringLiteral("none");
    }
    // A line break in the key would end the Authorization header early.
    if (HasControlCharacters(forward.apiKey))
        noteProblem(QStringLiteral("the API key holds control characters"));
    return forward;
}
