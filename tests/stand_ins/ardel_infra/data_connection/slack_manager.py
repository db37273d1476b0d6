"""Chat client stand-in: records messages to ORVANE_STANDIN_CHAT_RECORD."""
import json
import os


class SlackManager:
    def send_message_to_channel(self, message_block, channel):
        with open(os.environ["ORVANE_STANDIN_CHAT_RECORD"], "a") as record:
            record.write(json.dumps({"channel": channel, "blocks": message_block}) + "\n")
