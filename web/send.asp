<!-- #include file="_common.inc" -->
<%
RequireLogin
If Not IsPost() Then Response.Redirect "compose.asp"
Dim up, fields, i, temp, nm, failure, sentCount
Set up = Server.CreateObject("Quorvex.FileUp")
up.Upload
Set fields = CreateObject("Scripting.Dictionary")
fields.CompareMode = 1
For i = 0 To up.FieldCount - 1
  If Not fields.Exists(up.FieldName(i)) Then fields.Add up.FieldName(i), up.FieldValue(i)
Next

Set nm = Server.CreateObject("Quorvex.NewMail")
' The attachments of this message are the files of the account's temp folder.
nm.ClearAttachments
temp = CurrentUser.AttachmentTempPath
For i = 0 To up.FileCount - 1
  If up.FileName(i) <> "" Then up.FileSave i, temp & "/" & up.FileName(i)
Next
nm.MailTo = fields("to")
nm.Cc = fields("cc")
nm.Subject = fields("subject")
nm.BodyText = fields("body")
nm.From = CurrentUser.FullName & " <" & CurrentAddress & ">"
If CurrentUser.FullName = "" Then nm.From = CurrentAddress
failure = ""
On Error Resume Next
nm.Send
If Err.Number <> 0 Then failure = Err.Description
Err.Clear
If failure = "" Then nm.SaveToFile "Sent"
Err.Clear
On Error GoTo 0
nm.ClearAttachments

PageHead "发送邮件"
If failure = "" Then
%>
<p class="ok" id="sent">邮件已发送。</p>
<p><a href="mailbox.asp?folder=Inbox">返回收件箱</a></p>
<% Else
     ShowError failure %>
<p><a href="javascript:history.back()">返回修改</a></p>
<% End If
PageFoot %>
