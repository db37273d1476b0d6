"""Object-storage client stand-in: links name the bucket, the key and the lifetime."""


class S3Connector:
    def __init__(self, environment, bucket_environment):
        self.environments = (environment, bucket_environment)

    def create_presigned_download_url(self, bucket_name, object_key, expiration=3600):
        return f"https://storage.invalid/{bucket_name}/{object_key}?expires={expiration}&signed=1"
