"""Desktop notices of the running service, on a private session bus of the test's own
(dbus-run-session) with the test's notification service, or without one."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import BINARY, PORT, ROOT, Service, wait_port_free

# A bus with no service folders: the machine's own notification daemon is never started on it.
BUS_CONFIG = os.path.join(ROOT, "tests", "support", "private-session-bus.conf")
FAKE = os.path.join(os.path.dirname(BINARY), "tests", "fakes", "fake_notifications")

# Inside the private bus: the notification service first (when asked for), then the binary.
RUN_ON_BUS = """
if [ -n "$TILVO_FAKE_CALLS" ]; then
  "$TILVO_FAKE_NOTIFICATIONS" "$TILVO_FAKE_CALLS" "$TILVO_FAKE_READY" &
  for _ in $(seq 100); do [ -e "$TILVO_FAKE_READY" ] && break; sleep 0.05; done
fi
exec "$TILVO_BINARY_UNDER_TEST" "$@"
"""


@unittest.skipUnless(os.path.exists(FAKE) and subprocess.run(["which", "dbus-run-session"],
                                                              capture_output=True).returncode == 0,
                     "needs the test build's fake_notifications and dbus-run-session")
class DesktopNotices(unittest.TestCase):
    def start_on_bus(self, with_service):
        svc = Service()
        self.addCleanup(svc.cleanup)
        self.calls = os.path.join(svc.home, "notify-calls.jsonl")
        env = svc.env()
        env.update({"TILVO_FAKE_NOTIFICATIONS": FAKE, "TILVO_BINARY_UNDER_TEST": BINARY,
                    "TILVO_FAKE_READY": os.path.join(svc.home, "notify-ready")})
        if with_service:
            env["TILVO_FAKE_CALLS"] = self.calls
        env.pop("XDG_RUNTIME_DIR", None)
        wait_port_free()
        proc = subprocess.Popen(["dbus-run-session", "--config-file=" + BUS_CONFIG, "--", "bash", "-c", RUN_ON_BUS,
                                 "bash", "--done-install"],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop, proc)
        svc.proc = proc
        svc.wait_listening()
        return svc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        wait_port_free()

    def read_calls(self, count, timeout=10.0):
        end = time.time() + timeout
        calls = []
        while time.time() < end:
            if os.path.exists(self.calls):
                with open(self.calls) as f:
                    calls = [json.loads(line) for line in f if line.strip()]
                if len(calls) >= count:
                    return calls
            time.sleep(0.05)
        return calls

    def test_the_app_started_notice_arrives_as_one_notify_call(self):
        svc = self.start_on_bus(with_service=True)
        calls = self.read_calls(1)
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0]["app_name"], "Pelnor Tilvo")
        self.assertEqual(calls[0]["summary"], "Pelnor Tilvo started")
        self.assertEqual(calls[0]["body"], "Pelnor Tilvo has started successfully.")
        self.assertEqual(calls[0]["expire_timeout"], -1)
        self.assertEqual(calls[0]["replaces_id"], 0)
        self.assertTrue(calls[0]["icon"], calls[0])
        time.sleep(1.5)  # one notice only, not one per notifier run
        self.assertEqual(len(self.read_calls(2, timeout=0.1)), 1)
        self.assertNotIn("desktop notices are dropped", svc.log())

    def test_without_a_notification_service_one_info_line_and_the_service_goes_on(self):
        svc = self.start_on_bus(with_service=False)
        self.assertTrue(svc.wait_log("cmd: 3, data:"), svc.log())
        log = svc.log()
        self.assertEqual(log.count("No notification service on the session bus: desktop notices are dropped"), 1,
                         log)
        self.assertNotIn("ERROR", log)
        self.assertEqual(svc.request("GET", "/tilvo/version").status, 200)


if __name__ == "__main__":
    unittest.main()
