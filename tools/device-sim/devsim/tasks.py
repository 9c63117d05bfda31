"""Background tasks that are kept alive until they end and never fail unseen."""

import asyncio
import logging

log = logging.getLogger("devsim.tasks")
_running = set()


def spawn(coroutine, what="background task"):
    """Runs a coroutine as a task; an exception escaping it is logged with its stack trace."""
    task = asyncio.get_running_loop().create_task(coroutine)
    _running.add(task)

    def done(finished):
        _running.discard(finished)
        if not finished.cancelled() and finished.exception() is not None:
            log.error("%s failed", what, exc_info=finished.exception())
    task.add_done_callback(done)
    return task
