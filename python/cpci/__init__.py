"""Write data providers for the monitoring agent in Python.

    import cpci

    provider = cpci.Provider()

    @provider.data("Epoch", version=1)
    def epoch(request):
        return [["a", request.id, None]]    # rows; None is an absent value

    provider.run()

The package calls the C library libcpci.so.1 through ctypes, loaded on first
use (a cpci.Error says so when it cannot be); the variable CPCI_LIBRARY names
another library file. A handler that raises anything but DataError answers
with HANDLER_ERROR (500) and prints its traceback on standard error.
provider.stop() ends run() from any thread or a signal handler;
@provider.every(seconds) runs periodic work while run() is connected.
cpci.testing.Agent runs a provider against an in-process agent for unit
tests. __version__ is the package's version; a build checks that it is the
library's.
"""

from .config import config
from .errors import DataError, Error
from .messages import Filter, Request, Response
from .provider import HANDLER_ERROR, Provider, Rows, TaskResult
from ._values import Value

__all__ = ["Provider", "Request", "Response", "Filter", "Error", "DataError",
           "HANDLER_ERROR", "config", "Value", "Rows", "TaskResult"]
__version__ = "1.0.0"
