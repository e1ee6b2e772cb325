#include "gui/forms/endpoint_form.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "gui/i18n/language.h"

namespace tw::gui {

namespace {

namespace fs = std::filesystem;

enum class Check { None, Required, Port, Bucket, Url, OptionalUrl, RemoteName, RemotePath, LocalTarget, ExePath };

// One field of a form. `config_key` null: the endpoint's path.
struct Field {
    const char* config_key;
    const char* label_key;
    const char* object;
    const char* placeholder;
    const char* default_text;
    Check check;
    bool secret = false;
    bool check_box = false;
};

const std::vector<Field>& fields_of(EndpointType kind) {
    static const std::vector<Field> local{
        {nullptr, "profile.target_path", "localPath", "/mnt/backup", "", Check::LocalTarget}};
    static const std::vector<Field> ssh{
        {nullptr, "profile.target_path", "sshPath", "/home/user/backup", "", Check::RemotePath}};
    static const std::vector<Field> ftp{
        {"host", "ftp.host", "ftpHost", "ftp.example.com", "", Check::Required},
        {"port", "ftp.port", "ftpPort", "21", "21", Check::Port},
        {"username", "ftp.user", "ftpUser", "anonymous", "", Check::None},
        {"password", "ftp.password", "ftpPassword", "", "", Check::None, true},
        {nullptr, "ftp.path", "ftpPath", "/backup", "/", Check::RemotePath},
        {"tls", "ftp.tls", "ftpTls", "", "", Check::None, false, true},
    };
    static const std::vector<Field> s3{
        {"bucket", "s3.bucket", "s3Bucket", "my-backup-bucket", "", Check::Bucket},
        {"prefix", "s3.prefix", "s3Prefix", "backup/", "", Check::RemotePath},
        {"region", "s3.region", "s3Region", "ap-northeast-2", "ap-northeast-2", Check::None},
        {"endpoint_url", "s3.endpoint", "s3Endpoint", "https://", "", Check::OptionalUrl},
        {"access_key", "s3.access_key", "s3AccessKey", "AKIAIOSFODNN7EXAMPLE", "", Check::None},
        {"secret_key", "s3.secret_key", "s3SecretKey", "", "", Check::None, true},
    };
    static const std::vector<Field> rclone{
        {"remote", "rclone.remote", "rcloneRemote", "gdrive", "", Check::RemoteName},
        {nullptr, "rclone.path", "rclonePath", "backup/", "", Check::RemotePath},
        {"rclone_exe", "rclone.exe", "rcloneExe", "rclone", "", Check::ExePath},
    };
    static const std::vector<Field> webdav{
        {"url", "webdav.url", "webdavUrl", "https://dav.example.com/backup", "", Check::Url},
        {"username", "webdav.user", "webdavUser", "user", "", Check::None},
        {"password", "webdav.password", "webdavPassword", "", "", Check::None, true},
    };
    switch (kind) {
    case EndpointType::LOCAL:
        return local;
    case EndpointType::SSH:
        return ssh;
    case EndpointType::FTP:
        return ftp;
    case EndpointType::S3:
        return s3;
    case EndpointType::RCLONE:
        return rclone;
    case EndpointType::WEBDAV:
        return webdav;
    }
    return local;
}

// Pairs where the second without the first is half a setting: the field
// named second must be filled when the first is.
struct Pair {
    const char* filled;
    const char* needed;
};
constexpr Pair kPairs[] = {
    {"access_key", "secret_key"},
    {"secret_key", "access_key"},
    {"password", "username"},
};

QString config_text(const ordered_json& config, const char* key, const char* fallback) {
    const auto it = config.find(key);
    if (it == config.end() || it->is_null()) {
        return QString::fromUtf8(fallback);
    }
    if (it->is_string()) {
        return QString::fromStdString(it->get<std::string>());
    }
    return QString::fromStdString(it->dump());
}

bool config_flag(const ordered_json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end()) {
        return false;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        return s == "true" || s == "1";
    }
    return it->is_number() && it->get<double>() != 0.0;
}

// Whether a file can be made in the folder, or in the nearest folder above it
// that exists (the run makes the rest): a real write, removed at once.
bool writable_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path existing = folder;
    while (!fs::exists(existing, ec)) {
        if (!existing.has_relative_path()) {
            return false;
        }
        existing = existing.parent_path();
    }
    if (!fs::is_directory(existing, ec)) {
        return false;
    }
    std::random_device random;
    const fs::path probe = existing / (".tarnwick-write-test-" + std::to_string(random()));
    bool ok = false;
    {
        std::ofstream out(probe, std::ios::binary);
        out << "x";
        out.flush();
        ok = out.good();
    }
    fs::remove(probe, ec);
    return ok;
}

bool has_dot_dot(const QString& path) {
    for (const QString& part : path.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
        if (part == QStringLiteral("..")) {
            return true;
        }
    }
    return false;
}

// The names the service takes: 3 to 63 lowercase letters, digits, dots and
// hyphens, a letter or digit at both ends, no two dots in a row, not an IP
// address, none of the reserved prefixes and suffixes.
bool valid_bucket(const QString& name) {
    static const QRegularExpression shape(QStringLiteral("^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$"));
    static const QRegularExpression address(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    return shape.match(name).hasMatch() && !address.match(name).hasMatch() &&
           !name.contains(QStringLiteral("..")) && !name.contains(QStringLiteral(".-")) &&
           !name.contains(QStringLiteral("-.")) && !name.startsWith(QStringLiteral("xn--")) &&
           !name.startsWith(QStringLiteral("sthree-")) && !name.endsWith(QStringLiteral("-s3alias")) &&
           !name.endsWith(QStringLiteral("--ol-s3"));
}

bool valid_url(const QString& url) {
    static const QRegularExpression shape(QStringLiteral("^https?://[^/\\s?#]+([/?#]\\S*)?$"),
                                          QRegularExpression::CaseInsensitiveOption);
    return shape.match(url).hasMatch();
}

}  // namespace

struct EndpointForm::Row {
    Field field;
    QLabel* caption = nullptr;
    QLineEdit* edit = nullptr;
    QCheckBox* box = nullptr;

    QWidget* widget() const { return edit != nullptr ? static_cast<QWidget*>(edit) : box; }
    QString value() const { return field.secret ? edit->text() : edit->text().trimmed(); }
};

EndpointForm::EndpointForm(QWidget* parent, EndpointType kind, std::vector<SSHConnection> connections)
    : QWidget(parent), kind_(kind), connections_(std::move(connections)) {
    setObjectName(QStringLiteral("endpointForm"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    // Captions as wide as the longest of them, each right beside its field;
    // the fields take the rest of the row.
    grid->setColumnStretch(1, 1);
    int line = 0;
    for (const Field& field : fields_of(kind)) {
        auto row = std::make_unique<Row>();
        row->field = field;
        if (field.check_box) {
            row->box = new QCheckBox(this);
            row->box->setObjectName(QString::fromLatin1(field.object));
            connect(row->box, &QCheckBox::toggled, this, &EndpointForm::changed);
            grid->addWidget(row->box, line, 1);
        } else {
            row->caption = new QLabel(this);
            row->caption->setObjectName(QString::fromLatin1(field.object) + QStringLiteral("Caption"));
            row->caption->setProperty("fieldCaption", true);
            row->edit = new QLineEdit(this);
            row->edit->setObjectName(QString::fromLatin1(field.object));
            row->edit->setMinimumHeight(28);
            row->edit->setPlaceholderText(QString::fromUtf8(field.placeholder));
            row->edit->setText(QString::fromUtf8(field.default_text));
            if (field.secret) {
                row->edit->setEchoMode(QLineEdit::Password);
            }
            row->caption->setBuddy(row->edit);
            connect(row->edit, &QLineEdit::textChanged, this, &EndpointForm::changed);
            grid->addWidget(row->caption, line, 0);
            grid->addWidget(row->edit, line, 1);
        }
        ++line;
        rows_.push_back(std::move(row));
    }
    if (kind == EndpointType::LOCAL) {
        browse_ = new QPushButton(this);
        browse_->setObjectName(QStringLiteral("targetBrowse"));
        QLineEdit* path = rows_.front()->edit;
        connect(browse_, &QPushButton::clicked, this, [this, path] {
            const QString dir = QFileDialog::getExistingDirectory(this, text("profile.targets"), path->text());
            if (!dir.isEmpty()) {
                path->setText(QDir::toNativeSeparators(dir));
            }
        });
        grid->addWidget(browse_, 0, 2);
    }
    if (kind == EndpointType::SSH || kind == EndpointType::FTP) {
        remote_browse_ = new QPushButton(this);
        remote_browse_->setObjectName(QStringLiteral("remoteBrowse"));
        remote_browse_->setMinimumHeight(28);
        connect(remote_browse_, &QPushButton::clicked, this, &EndpointForm::browse_requested);
        grid->addWidget(remote_browse_, kind == EndpointType::SSH ? line + 1 : line, 1, Qt::AlignLeft);
    }
    if (kind == EndpointType::SSH) {
        connection_caption_ = new QLabel(this);
        connection_caption_->setObjectName(QStringLiteral("sshConnectionCaption"));
        connection_caption_->setProperty("fieldCaption", true);
        connection_ = new QComboBox(this);
        connection_->setObjectName(QStringLiteral("sshConnection"));
        for (const SSHConnection& c : connections_) {
            connection_->addItem(QString::fromStdString(c.name + " (" + c.hostname + ")"), QString::fromStdString(c.id));
        }
        connection_caption_->setBuddy(connection_);
        connect(connection_, &QComboBox::currentIndexChanged, this, &EndpointForm::changed);
        grid->addWidget(connection_caption_, line, 0);
        grid->addWidget(connection_, line, 1);
    }
    retranslate();
}

EndpointForm::~EndpointForm() = default;

void EndpointForm::load(const SyncEndpoint& endpoint) {
    for (const auto& row : rows_) {
        if (row->box != nullptr) {
            row->box->setChecked(config_flag(endpoint.cloud_config, row->field.config_key));
        } else if (row->field.config_key == nullptr) {
            row->edit->setText(QString::fromStdString(endpoint.path));
        } else {
            row->edit->setText(config_text(endpoint.cloud_config, row->field.config_key, row->field.default_text));
        }
    }
    if (connection_ != nullptr) {
        const int index = endpoint.connection_id ? connection_->findData(QString::fromStdString(*endpoint.connection_id))
                                                 : -1;
        connection_->setCurrentIndex(index >= 0 ? index : (connection_->count() > 0 ? 0 : -1));
    }
}

void EndpointForm::store(SyncEndpoint& endpoint) const {
    endpoint.type = kind_;
    if (kind_ == EndpointType::S3 || kind_ == EndpointType::WEBDAV) {
        endpoint.path.clear();
    }
    if (!endpoint.cloud_config.is_object()) {
        endpoint.cloud_config = ordered_json::object();
    }
    for (const auto& row : rows_) {
        if (row->box != nullptr) {
            endpoint.cloud_config[row->field.config_key] = row->box->isChecked();
        } else if (row->field.config_key == nullptr) {
            endpoint.path = row->value().toStdString();
        } else {
            endpoint.cloud_config[row->field.config_key] = row->value().toStdString();
        }
    }
    if (connection_ != nullptr) {
        // The first stored connection when none is chosen; none without any.
        const int index = connection_->currentIndex() >= 0 ? connection_->currentIndex() : 0;
        endpoint.connection_id = index < connection_->count()
                                     ? std::optional<std::string>(connection_->itemData(index).toString().toStdString())
                                     : std::nullopt;
    }
}

bool EndpointForm::is_empty() const {
    return (kind_ == EndpointType::LOCAL || kind_ == EndpointType::SSH) && rows_.front()->value().isEmpty();
}

FormErrors EndpointForm::validate() const {
    FormErrors errors;
    if (is_empty()) {
        return errors;
    }
    const std::string code = kind_code(kind_).toStdString();
    for (const auto& row : rows_) {
        if (row->edit == nullptr) {
            continue;
        }
        const QString name = row->edit->objectName();
        const QString value = row->value();
        if (!check_length(value, name, errors)) {
            continue;
        }
        const std::string v = value.toStdString();
        const std::string key = row->field.config_key != nullptr ? row->field.config_key : "path";
        const bool required = row->field.check == Check::Required || row->field.check == Check::Bucket ||
                              row->field.check == Check::Url || row->field.check == Check::RemoteName;
        if (required && value.isEmpty()) {
            errors.push_back({name, "profile.err_required", {{"kind", code}, {"field", key}}});
            continue;
        }
        switch (row->field.check) {
        case Check::None:
        case Check::Required:
            break;
        case Check::Port: {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
            if (!digits.match(value).hasMatch() || value.toInt() < 1 || value.toInt() > 65535) {
                errors.push_back({name, "profile.err_port", {{"value", v}}});
            }
            break;
        }
        case Check::Bucket:
            if (!valid_bucket(value)) {
                errors.push_back({name, "profile.err_bucket", {{"name", v}}});
            }
            break;
        case Check::Url:
        case Check::OptionalUrl:
            if (!value.isEmpty() && !valid_url(value)) {
                errors.push_back({name, "profile.err_url", {{"url", v}}});
            }
            break;
        case Check::RemoteName:
            if (value.contains(QLatin1Char('/')) || value.contains(QLatin1Char('\\')) ||
                value.contains(QLatin1Char(':')) || value.contains(QStringLiteral(".."))) {
                errors.push_back({name, "profile.err_remote_name", {{"name", v}}});
            }
            break;
        case Check::RemotePath:
            if (has_dot_dot(value)) {
                errors.push_back({name, "profile.err_remote_path", {{"path", v}}});
            }
            break;
        case Check::LocalTarget:
            if (!fs::path(v).is_absolute()) {
                errors.push_back({name, "profile.err_relative", {{"path", v}}});
            } else if (!writable_folder(fs::path(v))) {
                errors.push_back({name, "profile.err_unwritable", {{"path", v}}});
            }
            break;
        case Check::ExePath: {
            std::error_code ec;
            if (value.contains(QLatin1Char('/')) && !fs::is_regular_file(fs::path(v), ec)) {
                errors.push_back({name, "profile.err_file_missing", {{"path", v}}});
            }
            break;
        }
        }
    }
    for (const Pair& pair : kPairs) {
        const Row* filled = nullptr;
        const Row* needed = nullptr;
        for (const auto& row : rows_) {
            if (row->field.config_key != nullptr && std::string_view(row->field.config_key) == pair.filled) {
                filled = row.get();
            }
            if (row->field.config_key != nullptr && std::string_view(row->field.config_key) == pair.needed) {
                needed = row.get();
            }
        }
        if (filled != nullptr && needed != nullptr && !filled->value().isEmpty() && needed->value().isEmpty()) {
            errors.push_back({needed->edit->objectName(),
                              "profile.err_half_filled",
                              {{"kind", code}, {"field", pair.needed}, {"other", pair.filled}}});
        }
    }
    return errors;
}

QString EndpointForm::summary() const {
    auto value = [this](const char* key) {
        for (const auto& row : rows_) {
            if (row->edit != nullptr &&
                (row->field.config_key == nullptr ? std::string_view("path") : std::string_view(row->field.config_key)) ==
                    key) {
                return row->value();
            }
        }
        return QString();
    };
    switch (kind_) {
    case EndpointType::LOCAL:
    case EndpointType::SSH:
        return value("path");
    case EndpointType::FTP: {
        if (value("host").isEmpty()) {
            return text("profile.no_host_set");
        }
        const bool tls = rows_.back()->box != nullptr && rows_.back()->box->isChecked();
        return value("host") + value("path") + (tls ? QStringLiteral(" [TLS]") : QString());
    }
    case EndpointType::S3: {
        if (value("bucket").isEmpty()) {
            return text("profile.no_bucket_set");
        }
        QString s = QStringLiteral("s3://") + value("bucket") + QLatin1Char('/') + value("prefix");
        while (s.endsWith(QLatin1Char('/'))) {
            s.chop(1);
        }
        return s;
    }
    case EndpointType::RCLONE:
        return value("remote").isEmpty() ? text("profile.no_remote_set")
                                         : value("remote") + QLatin1Char(':') + value("path");
    case EndpointType::WEBDAV:
        return value("url").isEmpty() ? text("profile.no_url_set") : value("url");
    }
    return QString();
}

void EndpointForm::set_path(const QString& path) {
    for (const auto& row : rows_) {
        if (row->edit != nullptr && row->field.config_key == nullptr) {
            row->edit->setText(path);
        }
    }
}

QWidget* EndpointForm::field(const QString& object_name) const {
    for (const auto& row : rows_) {
        if (row->widget()->objectName() == object_name) {
            return row->widget();
        }
    }
    if (connection_ != nullptr && connection_->objectName() == object_name) {
        return connection_;
    }
    return nullptr;
}

void EndpointForm::retranslate() {
    for (const auto& row : rows_) {
        if (row->box != nullptr) {
            row->box->setText(text(row->field.label_key));
            row->box->setAccessibleName(row->box->text());
        } else {
            row->caption->setText(text(row->field.label_key));
            row->edit->setAccessibleName(row->caption->text());
        }
    }
    if (connection_ != nullptr) {
        connection_caption_->setText(text("profile.ssh_connection"));
        connection_->setAccessibleName(connection_caption_->text());
    }
    if (browse_ != nullptr) {
        browse_->setText(text("common.browse"));
    }
    if (remote_browse_ != nullptr) {
        remote_browse_->setText(text("common.select_folder"));
    }
}

QString EndpointForm::kind_tag(EndpointType kind) {
    switch (kind) {
    case EndpointType::LOCAL:
        return text("common.local");
    case EndpointType::SSH:
        return QStringLiteral("SSH");
    case EndpointType::FTP:
        return QStringLiteral("FTP");
    case EndpointType::S3:
        return QStringLiteral("S3");
    case EndpointType::RCLONE:
        return QStringLiteral("Rclone");
    case EndpointType::WEBDAV:
        return QStringLiteral("WebDAV");
    }
    return QString();
}

QString EndpointForm::kind_code(EndpointType kind) {
    return QString::fromLatin1(to_string(kind).data(), static_cast<qsizetype>(to_string(kind).size())).toUpper();
}

}  // namespace tw::gui
