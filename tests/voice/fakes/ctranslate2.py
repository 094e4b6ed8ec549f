# Stands in for ctranslate2 in the voice tests (the package cannot be
# downloaded here); the status probe only imports it.
