"""The package installed on this machine for the length of the check, and everything it added
removed again: the package itself (purged) and the users and groups its sysusers file created."""
import fcntl
import grp
import os
import pwd
import subprocess

PACKAGE = "sockward"
USER = "_sockward"
GROUPS = [USER, "tovin"]
# Two checks at once on one machine would install and remove the same package under each other.
LOCK = "/run/lock/sockward-package-check"
APT = ["apt-get", "-y", "-qq", "-o", "DPkg::Lock::Timeout=120"]


def package_installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True,
                            text=True).stdout
    return "installed" in status.split()


def _exists(lookup, name):
    try:
        lookup(name)
        return True
    except KeyError:
        return False


class Installation:
    def __init__(self, deb):
        self.deb = os.path.abspath(deb)
        self.lock = None
        self.ours = False  # whether this check installed the package, so removes it
        self.user_before = _exists(pwd.getpwnam, USER)
        self.groups_before = {g for g in GROUPS if _exists(grp.getgrnam, g)}

    def install(self):
        """False, with nothing done, when the package is installed already."""
        self.lock = open(LOCK, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if package_installed():
            return False
        self.ours = True
        subprocess.run([*APT, "install", "--no-install-recommends", self.deb], check=True,
                       stdout=subprocess.DEVNULL, timeout=300,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if os.path.isdir("/run/systemd/system"):  # its postinst started it; the check runs its own
            subprocess.run(["systemctl", "stop", PACKAGE], timeout=60)
        return True

    def remove(self):
        try:
            if not self.ours:
                return
            if package_installed():
                subprocess.run([*APT, "purge", PACKAGE], stdout=subprocess.DEVNULL, timeout=300,
                               env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            if not self.user_before and _exists(pwd.getpwnam, USER):
                subprocess.run(["userdel", USER], timeout=60)
            for group in GROUPS:
                if group not in self.groups_before and _exists(grp.getgrnam, group):
                    subprocess.run(["groupdel", group], timeout=60)
        finally:
            if self.lock is not None:
                self.lock.close()
