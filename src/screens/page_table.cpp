/*
 * Maps a page key to the label, icon name and header texts the shell shows for it, by plain string
 * comparison and without stored state. The header title is the sidebar label itself, so the two
 * cannot drift apart. `is_agent` changes only the texts of the monitor page.
 */
#include "page_table.h"

namespace nimbrel::screens {

QString nav_label(const std::string& key, bool is_agent) {
    if (key == "test") return QStringLiteral("Тест скорости");
    if (key == "monitor") return is_agent ? QStringLiteral("Мониторинг") : QStringLiteral("История замеров");
    if (key == "journal") return QStringLiteral("Журнал");
    if (key == "updates") return QStringLiteral("Обновления");
    if (key == "settings") return QStringLiteral("Настройки");
    return {};
}

std::string nav_icon(const std::string& key) {
    if (key == "journal") return "history";
    // Keys without an entry here, unknown ones included, come back unchanged as the icon name.
    return key == "updates" ? "update" : key;
}

QString page_title(const std::string& key, bool is_agent) {
    return nav_label(key, is_agent);
}

QString page_subtitle(const std::string& key, bool is_agent) {
    if (key == "test") return QStringLiteral("Загрузка и отдача без TCP slow start");
    if (key == "monitor")
        return is_agent ? QStringLiteral("Данные личного кабинета и последние замеры")
                        : QStringLiteral("Ваши замеры и статистика аккаунта");
    if (key == "journal") return QStringLiteral("Замеры этого компьютера");
    if (key == "updates") return QStringLiteral("Новые версии и описание изменений");
    if (key == "settings") return QStringLiteral("Подключение, поведение и оформление");
    return {};
}

}  // namespace nimbrel::screens
