// Serving front end.
