"""The HTTP side: the application and its routes, one module per resource, and the connections, tokens and
bodies under them."""
