// Extension layer.
