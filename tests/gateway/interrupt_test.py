#!/usr/bin/env python3
"""Ctrl-C typed into scilab-cli during a blocking scan stops the scan.

Runs a real scilab-cli on a pseudo-terminal against one simulated tavix board.
For vtl_AInf_Scan and vtl_AOutf_Scan (20 s each): Ctrl-C 3 s in ends the
call within a few seconds with the F10 board error, the board receives the
abort request, and Ctrl-C during a plain Scilab loop afterwards interrupts it
as Scilab always does.

    interrupt_test.py SCILAB LOADER_SCE VANTREL_SIM
"""
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SCANS = [
    # Scilab function, the call, 20 s long. The driver looks for F10 between
    # blocks of 2048 bytes, 2.56 s long here.
    ("vtl_AInf_Scan", "vtl_AInf_Scan(0, 4, 1, 100, 2000)"),
    ("vtl_AOutf_Scan", "vtl_AOutf_Scan(0, 200, zeros(4000, 2))"),
]
CTRL_C_AFTER = 3.0    # seconds into the scan
ENDS_WITHIN = 10.0    # the scan must be over this long after its start
F10_TEXT = "Avertissement : Retour touche F10 BREAK"


class Session:
    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.raw = ""
        self.out = ""
        self.pos = 0  # what expect() has matched so far ends here

    def send(self, text):
        os.write(self.fd, text.encode())

    def expect(self, pattern, timeout, what):
        """Waits for `pattern` after the last match; the match."""
        m = self.wait_for(pattern, timeout, what)
        if m is None:
            fail(f"{what}: nothing matching {pattern!r} within {timeout} s", self)
        return m

    def wait_for(self, pattern, timeout, what="wait"):
        """Waits for `pattern` after the last match; the match, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.compile(pattern).search(self.out, self.pos)
            if m:
                self.pos = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if r:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if not data:
                    fail(f"{what}: scilab-cli ended", self)
                self.raw += data.decode("utf-8", "replace")
                # Scilab's line editor echoes each character with escapes and " \b".
                self.out = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", self.raw).replace(" \x08", "").replace("\r", "")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def back_to_level_zero(session, prompt):
    """Types abort at the pause prompt until the level-0 prompt is back.

    Under a heavy load scilab-cli has once printed its pause prompt before it
    read input at that level and never acted on the abort typed at once; the
    pause itself is what is checked, the abort only cleans up."""
    for attempt in range(3):
        time.sleep(0.5)
        session.send("abort\n")
        if session.wait_for(prompt, 20):
            return
    fail("prompt after abort: nothing matching the level-0 prompt after three aborts", session)


def fail(text, session=None):
    print("FAIL:", text)
    if session is not None:
        print("---- scilab-cli output ----")
        print(session.out[-4000:])
    sys.exit(1)


def main():
    scilab, loader, sim = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="vtl-gw-interrupt-")
    env = dict(os.environ)
    env.update(VANTREL_NAMESPACE=f"gw_interrupt_{os.getpid()}", XDG_RUNTIME_DIR=f"{work}/run",
               SCIHOME=f"{work}/sci", TMPDIR=work, TERM="xterm")
    os.mkdir(f"{work}/run", 0o700)
    os.mkdir(f"{work}/sci", 0o700)
    ctl = lambda *args: subprocess.run([sim, "ctl", *args], env=env, capture_output=True,
                                       text=True, check=True).stdout
    session = None
    try:
        subprocess.run([sim, "start", "--board", "tavix:1"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        session = Session([scilab, "-nb"], env)
        prompt = r"\n-->"
        session.expect(prompt, 60, "first prompt")
        session.send(f'exec("{loader}", -1); mprintf("LOADED\\n");\n')
        session.expect(r"\nLOADED\n[\s\S]*" + prompt, 30, "exec loader.sce")

        for fname, call in SCANS:
            ctl("clear-log", "0")
            session.send(f'tic(); try; {call}; mprintf("DONE %.1f\\n", toc()); '
                         f'catch; [m, n] = lasterror(); mprintf("ERR %d %.1f [%s]\\n", n, toc(), m); end\n')
            session.expect(r"end\n", 10, f"{fname} typed")
            time.sleep(CTRL_C_AFTER)
            session.send("\x03")
            m = session.expect(r"(?m)^(DONE|ERR) ([^\n]*)\n", 30, f"{fname} after Ctrl-C")
            if m.group(1) != "ERR":
                fail(f"{fname}: the scan ran to its end ({m.group(2)} s) despite Ctrl-C", session)
            em = re.fullmatch(r"(\d+) ([\d.]+) \[(.*)\]", m.group(2))
            if em is None:
                fail(f"{fname}: unreadable result line {m.group(2)!r}", session)
            number, elapsed, message = int(em.group(1)), float(em.group(2)), em.group(3)
            expected = f"{fname}: Internal Board error : {F10_TEXT}."
            if number != 999 or message != expected:
                fail(f"{fname}: error {number} [{message}], expected 999 [{expected}]", session)
            if not CTRL_C_AFTER <= elapsed <= ENDS_WITHIN:
                fail(f"{fname}: ended {elapsed} s after its start, expected within "
                     f"{CTRL_C_AFTER} to {ENDS_WITHIN} s", session)
            log = ctl("log", "0").splitlines()
            if not any(line.split()[1:4] == ["control", "0x40", "0xb1"] for line in log if line.strip()):
                fail(f"{fname}: the board received no abort request (0xb1)", session)
            session.expect(prompt, 10, f"prompt after {fname}")
            print(f"{fname}: Ctrl-C {CTRL_C_AFTER} s in, ended after {elapsed} s with [{message}]")

            # Scilab's own Ctrl-C: a plain loop is interrupted into a pause.
            session.send('tic(); while toc() < 20, end; mprintf("LOOP-END\\n");\n')
            session.expect(r"LOOP-END\\n\"\);\n", 10, "loop typed")
            time.sleep(1)
            session.send("\x03")
            # Scilab explains the pause the first time only; its prompt shows it always.
            session.expect(r"\n-1->", 5, f"Scilab's interrupt (pause prompt) after {fname}")
            back_to_level_zero(session, prompt)
            if "\nLOOP-END\n" in session.out:
                fail("the interrupted loop ran to its end", session)

        session.send("quit\n")
        print("GW-PASS")
    finally:
        if session is not None:
            session.close()
        subprocess.run([sim, "stop"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
