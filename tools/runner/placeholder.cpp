// Model runner.
