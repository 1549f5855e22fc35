"""A private systemd user manager for a test: its own mount namespace (a tmpfs on /run/systemd),
its own control group, HOME and XDG_RUNTIME_DIR; it shares the test's network namespace, so
the units it runs listen where the test connects. Runs only as root on a system whose
/sys/fs/cgroup can take a group of ours; `unavailable()` says why not otherwise."""
import os
import shutil
import subprocess
import time

MANAGER = "/lib/systemd/systemd"
CGROUP_ROOTS = ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")

START = """
set -e
mount -t tmpfs tmpfs /run/systemd
mkdir -p /run/systemd/system
for root in $TILVO_UM_CGROUPS; do
  mkdir "$root/$TILVO_UM_NAME"
  echo $$ > "$root/$TILVO_UM_NAME/cgroup.procs"
done
exec "$TILVO_UM_MANAGER" --user
"""


def cgroup_roots():
    if os.path.exists("/sys/fs/cgroup/cgroup.procs"):
        return ["/sys/fs/cgroup"]  # the unified hierarchy alone
    return [r for r in CGROUP_ROOTS if os.path.isdir(r)]


def unavailable():
    """Why no private manager can run here, or None."""
    if os.geteuid() != 0:
        return "a private user manager needs root (a mount namespace and a control group of its own)"
    for tool in (MANAGER, shutil.which("unshare"), shutil.which("systemctl")):
        if not tool or not os.path.exists(tool):
            return "needs %s, unshare and systemctl" % MANAGER
    roots = cgroup_roots()
    if not roots or not all(os.access(r, os.W_OK) for r in roots):
        return "no writable control group hierarchy under /sys/fs/cgroup"
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "cannot make a mount namespace (unshare -m)"
    return None


class UserManager:
    def __init__(self, home):
        self.home = home
        self.runtime = os.path.join(home, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.name = "tilvo-test-%d-%d" % (os.getpid(), int(time.time() * 1000) % 100000)
        self.roots = cgroup_roots()
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=self.runtime, TILVO_UM_NAME=self.name,
                   TILVO_UM_CGROUPS=" ".join(self.roots), TILVO_UM_MANAGER=MANAGER)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.log_path = os.path.join(home, "manager.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(["unshare", "-m", "bash", "-c", START], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        end = time.time() + 20
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("user manager ended: " + self.output())
            if os.path.exists(os.path.join(self.runtime, "systemd", "private")) and \
                    self.systemctl("show-environment", check=False).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("user manager did not come up: " + self.output())

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-4000:]

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        return env

    def systemctl(self, *args, check=True):
        return subprocess.run(["systemctl", "--user"] + list(args), env=self.env(), capture_output=True, text=True,
                              timeout=30, check=check)

    def show(self, unit, prop):
        return self.systemctl("show", "-p", prop, "--value", unit, check=False).stdout.strip()

    def close(self):
        if self.proc.poll() is None:
            self.systemctl("exit", check=False)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        # Processes left in the manager's groups (the units' and its own) go with the groups.
        for root in self.roots:
            top = os.path.join(root, self.name)
            for _ in range(50):
                groups = sorted((d for d, _, _ in os.walk(top)), key=len, reverse=True)
                for g in groups:
                    try:
                        with open(os.path.join(g, "cgroup.procs")) as f:
                            for pid in f.read().split():
                                try:
                                    os.kill(int(pid), 9)
                                except OSError:
                                    pass
                        os.rmdir(g)
                    except OSError:
                        pass
                if not os.path.exists(top):
                    break
                time.sleep(0.1)
