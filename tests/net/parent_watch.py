"""Shared by the test servers in this folder: ends the process when the test
that started it is gone, even by a crash."""
import os
import threading
import time


def watch_parent():
    """Starts a thread that exits the process once its parent has changed."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
