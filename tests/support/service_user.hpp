#pragma once

// Running a command the way the packaged unit runs the tool: as a user of its own that is not
// root, with the supplementary group adm, no capabilities, no way to gain privileges, umask 0027.
// The user is transient like the unit's DynamicUser=: an id with no account behind it, so a test
// leaves nothing in /etc/passwd. Only root may switch to it.

#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::testing {

constexpr const char* Setpriv = "/usr/bin/setpriv";

struct ServiceUser {
    uid_t uid;
    gid_t gid;      // its own group, as systemd gives a dynamic user
    gid_t logGroup; // adm, which may read the logs under /var/log
};

// A free id from the range systemd hands out to dynamic users, with the group adm; nullopt
// where there is no group adm or no free id.
inline std::optional<ServiceUser> transientServiceUser() {
    const group* adm = ::getgrnam("adm");
    if (!adm)
        return std::nullopt;
    const gid_t logGroup = adm->gr_gid;
    // Counting down from the top of systemd's range, away from the ids it picks first.
    for (uid_t id = 65519; id >= 61184; --id)
        if (!::getpwuid(id) && !::getgrgid(id))
            return ServiceUser{id, static_cast<gid_t>(id), logGroup};
    return std::nullopt;
}

// `command` (its program first) as `user`, for ToolOptions{.fullArgv = ..., .program = "/bin/sh"}:
// the shell sets the umask and replaces itself by setpriv, which replaces itself by the command,
// so the process started is the command's own, and signals sent to it reach the command.
inline std::vector<std::string> commandAsServiceUser(const ServiceUser& user,
                                                     const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"sh",
                                     "-c",
                                     "umask 0027 && exec \"$@\"",
                                     "sh",
                                     Setpriv,
                                     "--reuid=" + std::to_string(user.uid),
                                     "--regid=" + std::to_string(user.gid),
                                     "--groups=" + std::to_string(user.logGroup),
                                     "--inh-caps=-all",
                                     "--no-new-privs",
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

} // namespace tarnwick::testing
